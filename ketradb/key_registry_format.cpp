/*
 * Converts data keys to the registry's bytes and back, in memory only. Writing works in layers: a
 * key is encoded, wrapped in a record with length and checksum, and appended after the IV and
 * sanity text. ParseKeyRegistry undoes this in reverse order, checking the sanity text first and
 * then, for each record, its length, checksum, encoding and key size before decrypting. Sealing
 * and unsealing use the same XOR operation with the same key and IV. The size of the whole part is
 * reported along with the keys, so that a caller can tell where the next record belongs.
 */
#include "ketradb/key_registry_format.h"

#include <algorithm>
#include <limits>

#include "ketradb/base/bytes.h"
#include "ketradb/base/checksum.h"
#include "ketradb/base/cipher.h"
#include "ketradb/base/errors.h"

namespace ketradb {
namespace {

void AppendLE32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  StoreLE32(b, v);
  out.insert(out.end(), b, b + 4);
}

// The low half goes first, so 0x0102030405060708 becomes 08 07 06 05 and then 04 03 02 01.
void AppendLE64(std::vector<uint8_t>& out, uint64_t v) {
  AppendLE32(out, static_cast<uint32_t>(v));
  AppendLE32(out, static_cast<uint32_t>(v >> 32));
}

uint64_t LoadLE64(const uint8_t* p) {
  return uint64_t{LoadLE32(p)} | uint64_t{LoadLE32(p + 4)} << 32;
}

// A bounds-checked reader over the encoding.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> in) : in_(in) {}
  bool Take(size_t n, std::span<const uint8_t>& out) {
    // pos_ never exceeds the input size, so this subtraction cannot wrap, while pos_ + n could for
    // a huge announced length. On failure neither out nor pos_ changes.
    if (in_.size() - pos_ < n) return false;
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace

void AppendDataKeyEncoding(std::vector<uint8_t>& out, const DataKey& key) {
  // The lengths are stored in 32 bits; a longer vector would be silently cut by the casts below
  // and give an encoding that cannot be read back.
  AssertTrue(key.Data.size() <= std::numeric_limits<uint32_t>::max() &&
             key.Iv.size() <= std::numeric_limits<uint32_t>::max());
  out.reserve(out.size() + kDataKeyFixedSize + key.Data.size() + key.Iv.size());
  AppendLE64(out, key.KeyId);
  AppendLE32(out, static_cast<uint32_t>(key.Data.size()));
  out.insert(out.end(), key.Data.begin(), key.Data.end());
  AppendLE32(out, static_cast<uint32_t>(key.Iv.size()));
  out.insert(out.end(), key.Iv.begin(), key.Iv.end());
  AppendLE64(out, static_cast<uint64_t>(key.CreatedAt));
}

core::Result<DataKey> DecodeDataKey(std::span<const uint8_t> in) {
  if (in.size() < kDataKeyFixedSize) return core::Fail(ErrBufferTooSmall);
  Cursor c(in);
  std::span<const uint8_t> id, data_len, data, iv_len, iv, created;
  // The order matters: || evaluates left to right and stops at the first failure, so a length
  // field is loaded only after its four bytes were taken.
  if (!c.Take(8, id) || !c.Take(4, data_len) || !c.Take(LoadLE32(data_len.data()), data) ||
      !c.Take(4, iv_len) || !c.Take(LoadLE32(iv_len.data()), iv) || !c.Take(8, created)) {
    return core::Fail(ErrBufferTooSmall);
  }
  DataKey key;
  key.KeyId = LoadLE64(id.data());
  key.Data.assign(data.begin(), data.end());
  key.Iv.assign(iv.begin(), iv.end());
  key.CreatedAt = static_cast<int64_t>(LoadLE64(created.data()));
  return key;
}

core::Error AppendDataKeyRecord(std::vector<uint8_t>& out, std::span<const uint8_t> master_key,
                                const DataKey& key) {
  std::vector<uint8_t> payload;
  if (master_key.empty()) {
    AppendDataKeyEncoding(payload, key);
  } else {
    // Sealing works on a copy, which also gives the output buffer its size; the caller's shared
    // key must remain plaintext.
    DataKey sealed = key;
    if (auto err = XORBlock(sealed.Data, key.Data, master_key, key.Iv)) {
      return WrapText(err, "Error while encrypting datakey in storeDataKey");
    }
    AppendDataKeyEncoding(payload, sealed);
  }
  AssertTrue(payload.size() <= std::numeric_limits<uint32_t>::max());
  uint8_t header[kRecordHeaderSize];
  // Record headers are big-endian, unlike the little-endian payload. A 16-byte key with a 16-byte
  // IV gives a payload of 24 + 16 + 16 = 56 bytes, stored as 00 00 00 38.
  StoreBE32(header, static_cast<uint32_t>(payload.size()));
  // The checksum covers the payload as stored, with Data already encrypted, so damage is detected
  // before anything is decrypted.
  StoreBE32(header + 4, CRC32C(payload));
  out.insert(out.end(), header, header + kRecordHeaderSize);
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

core::Result<std::vector<uint8_t>> BuildKeyRegistry(std::span<const uint8_t> iv,
                                                    std::span<const uint8_t> master_key,
                                                    const DataKeyMap& keys) {
  AssertTrue(iv.size() == kCipherIVSize);
  std::vector<uint8_t> out(iv.begin(), iv.end());
  const auto sanity = AsBytes(kSanityText);
  if (master_key.empty()) {
    out.insert(out.end(), sanity.begin(), sanity.end());
  } else {
    auto sealed = XORBlockAllocate(sanity, master_key, iv);
    if (!sealed) {
      return core::Fail(
          WrapText(sealed.error(), "Error while encrypting sanity text in WriteKeyRegistry"));
    }
    out.insert(out.end(), sealed->begin(), sealed->end());
  }
  // The map iterates in ascending id order, so the newest key becomes the last record.
  for (const auto& [id, key] : keys) {
    if (auto err = AppendDataKeyRecord(out, master_key, *key)) {
      return core::Fail(WrapText(err, "Error while storing datakey in WriteKeyRegistry"));
    }
  }
  return out;
}

core::Result<ParsedKeyRegistry> ParseKeyRegistry(std::span<const uint8_t> file,
                                                 std::span<const uint8_t> master_key,
                                                 FinalRecord final) {
  if (file.size() < kCipherIVSize) {
    return core::Fail(WrapText(ErrEOF, "Error while reading IV for key registry."));
  }
  if (file.size() < kRegistryHeaderSize) {
    return core::Fail(WrapText(ErrEOF, "Error while reading sanity text."));
  }
  const auto iv = file.subspan(0, kCipherIVSize);
  const auto stored_sanity = file.subspan(kCipherIVSize, kSanityText.size());
  std::vector<uint8_t> sanity(stored_sanity.begin(), stored_sanity.end());
  if (!master_key.empty()) {
    if (auto err = XORBlock(sanity, stored_sanity, master_key, iv)) {
      return core::Fail(WrapText(err, "During validRegistry"));
    }
  }
  // One comparison catches three cases: a wrong master key, a key given for a plain registry, and
  // no key given for an encrypted one. In each of them the bytes compared differ from the fixed
  // text.
  if (!std::ranges::equal(sanity, AsBytes(kSanityText)))
    return core::Fail(ErrEncryptionKeyMismatch);

  ParsedKeyRegistry out;
  size_t pos = kRegistryHeaderSize;
  // Starting at 28 makes a file without whole records report its header as the part to keep.
  out.whole_size = pos;
  const bool drop_unwritten = final == FinalRecord::kDropUnwritten;
  // pos starts within the file and advances only over bytes already checked, so the subtraction
  // cannot wrap. Fewer than 8 bytes left means a torn header, which ends the list.
  while (file.size() - pos >= kRecordHeaderSize) {
    const auto rest = file.subspan(pos);
    // Must run before the header is read. A zero header passes the checksum as an empty record,
    // and with more zeros after it that record would not count as the last one, so decoding it
    // would be an error.
    if (drop_unwritten && std::ranges::all_of(rest, [](uint8_t b) { return b == 0; })) break;
    const uint32_t len = LoadBE32(file.data() + pos);
    const uint32_t crc = LoadBE32(file.data() + pos + 4);
    // Checked before the checksum, because the payload cannot be sliced until its length is known
    // to fit.
    if (file.size() - pos - kRecordHeaderSize < len) break;  // cut short: the list ends here
    const auto payload = file.subspan(pos + kRecordHeaderSize, len);
    if (CRC32C(payload) != crc) {
      return core::Fail(
          WrapText(ErrChecksumMismatch, "Error while checking checksum for data key."));
    }
    // The checksum matched: a failure to decode the last record means it was never written
    // whole by this registry (see FinalRecord).
    const bool last = pos + kRecordHeaderSize + len == file.size();
    auto key = DecodeDataKey(payload);
    // A record can decode properly and still hold a key of unusable size, such as 20 bytes; it is
    // turned into the same kind of failure as a malformed payload.
    if (key && !ValidAESKeyLength(key->Data.size())) {
      key = core::Fail(Errorf("invalid data key length %zu", key->Data.size()));
    }
    if (!key) {
      if (drop_unwritten && last) break;
      return core::Fail(
          WrapText(key.error(), "While unmarshal of datakey in keyRegistryIterator.next"));
    }
    if (!master_key.empty()) {
      auto plain = XORBlockAllocate(key->Data, master_key, key->Iv);
      if (!plain) {
        if (drop_unwritten && last) break;
        return core::Fail(
            WrapText(plain.error(), "While decrypting datakey in keyRegistryIterator.next"));
      }
      key->Data = std::move(*plain);
    }
    // The maximum is taken because the order of records in the file is not checked.
    out.next_key_id = std::max(out.next_key_id, key->KeyId);
    out.last_created = std::max(out.last_created, key->CreatedAt);
    const uint64_t id = key->KeyId;
    // If an id occurs twice, the later record replaces the earlier one. The id is copied out
    // beforehand because the key is moved from here.
    out.keys[id] = std::make_shared<const DataKey>(std::move(*key));
    pos += kRecordHeaderSize + len;
    out.whole_size = pos;
  }
  return out;
}

}  // namespace ketradb
