#include "ketradb/base/log_entry.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "ketradb/base/bytes.h"
#include "ketradb/base/cipher.h"
#include "ketradb/base/errors.h"
#include "ketradb/base/keys.h"
#include "ketradb/base/meta.h"
#include "ketradb/base/varint.h"

namespace ketradb {
namespace {

constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

// Reads one uvarint byte by byte from `r` (so that exactly its bytes feed the CRC). False when the
// data ends inside it or it is malformed.
bool ReadUvarint(HashReader& r, uint64_t* v) {
  uint8_t buf[kMaxVarintLen64];
  for (size_t i = 0; i < kMaxVarintLen64; ++i) {
    if (!r.ReadByte(&buf[i])) return false;
    if (buf[i] < 0x80) return GetUvarint(std::span<const uint8_t>(buf, i + 1), v) != 0;
  }
  return false;  // no end within 10 bytes
}

}  // namespace

std::array<uint8_t, 16> EntryIV(std::span<const uint8_t, kBaseIVSize> base_iv, uint32_t offset) {
  std::array<uint8_t, 16> iv;
  std::memcpy(iv.data(), base_iv.data(), kBaseIVSize);
  StoreBE32(iv.data() + kBaseIVSize, offset);
  return iv;
}

core::Result<KVCipher> NewLogCipher(std::span<const uint8_t> data_key,
                                    std::span<const uint8_t, kBaseIVSize> base_iv) {
  auto prepared = CtrCipher::New(data_key);
  if (!prepared) return core::Fail(prepared.error());
  // One prepared key schedule serves the common single-reader case (replay, one writer); a caller
  // that finds it busy uses a one-off cipher instead of waiting.
  struct State {
    State(CtrCipher c, std::span<const uint8_t> k, std::span<const uint8_t, kBaseIVSize> iv)
        : cipher(std::move(c)), key(k.begin(), k.end()) {
      std::memcpy(base_iv.data(), iv.data(), kBaseIVSize);
    }
    std::mutex mu;
    CtrCipher cipher;  // guarded by mu
    const std::vector<uint8_t> key;
    std::array<uint8_t, kBaseIVSize> base_iv;
  };
  auto state = std::make_shared<State>(std::move(*prepared), data_key, base_iv);
  return KVCipher(
      [state](std::span<const uint8_t> src, uint32_t offset, uint8_t* dst) -> core::Error {
        const std::array<uint8_t, 16> iv = EntryIV(state->base_iv, offset);
        const std::span<uint8_t> out(dst, src.size());
        std::unique_lock lock(state->mu, std::try_to_lock);
        if (lock.owns_lock()) return state->cipher.XOR(out, src, iv);
        return XORBlock(out, src, state->key, iv);
      });
}

bool HashReader::Read(size_t n, std::span<const uint8_t>* out) {
  if (pos_ > data_.size() || n > data_.size() - pos_) return false;
  *out = data_.subspan(pos_, n);
  pos_ += n;
  crc_.Update(*out);
  return true;
}

size_t EntryHeader::Encode(uint8_t* out) const {
  out[0] = meta;
  out[1] = userMeta;
  size_t n = 2;
  n += PutUvarint(out + n, klen);
  n += PutUvarint(out + n, vlen);
  n += PutUvarint(out + n, expiresAt);
  return n;
}

size_t EntryHeader::Decode(std::span<const uint8_t> src) {
  if (src.size() < 2) return 0;
  uint64_t fields[3];
  size_t n = 2;
  for (uint64_t& f : fields) {
    const size_t len = GetUvarint(src.subspan(n), &f);
    if (len == 0) return 0;
    n += len;
  }
  // No writer pads its varints: a header past the longest one written is damage.
  if (n > kMaxHeaderSize || fields[0] > kMaxU32 || fields[1] > kMaxU32) return 0;
  meta = src[0];
  userMeta = src[1];
  klen = uint32_t(fields[0]);
  vlen = uint32_t(fields[1]);
  expiresAt = fields[2];
  return n;
}

core::Result<size_t> EntryHeader::DecodeFrom(HashReader& r) {
  const size_t start = r.Pos();
  uint8_t m, um;
  uint64_t k, v, e;
  if (!r.ReadByte(&m) || !r.ReadByte(&um) || !ReadUvarint(r, &k) || !ReadUvarint(r, &v) ||
      !ReadUvarint(r, &e) || k > kMaxU32 || v > kMaxU32 || r.Pos() - start > kMaxHeaderSize) {
    return core::Fail(ErrTruncate);
  }
  meta = m;
  userMeta = um;
  klen = uint32_t(k);
  vlen = uint32_t(v);
  expiresAt = e;
  return r.Pos() - start;
}

uint32_t LogEntrySize(size_t klen, size_t vlen, uint64_t expires_at) {
  Assertf(klen <= kMaxLogKeyLen && vlen <= kMaxU32,
          "log entry too large: key %zu bytes, value %zu bytes", klen, vlen);
  const uint64_t hlen = 2 + UvarintLen(klen) + UvarintLen(vlen) + UvarintLen(expires_at);
  const uint64_t total = hlen + klen + vlen + kLogChecksumSize;
  Assertf(total <= kMaxU32, "log entry too large: %llu bytes", (unsigned long long)total);
  return uint32_t(total);
}

namespace {

// Encrypts the key and value bytes after the `hlen`-byte header at `base` in place (with
// `cipher`) and writes the checksum after them: the last step of both encoders.
core::Error SealEntry(uint8_t* base, size_t hlen, size_t kvlen, uint32_t offset,
                      const KVCipher& cipher) {
  if (cipher && kvlen > 0) {
    if (core::Error err = cipher({base + hlen, kvlen}, offset, base + hlen)) return err;
  }
  StoreBE32(base + hlen + kvlen, CRC32C({base, hlen + kvlen}));
  return {};
}

EntryHeader HeaderOf(std::string_view key, std::string_view value, uint8_t meta, uint8_t user_meta,
                     uint64_t expires_at) {
  return EntryHeader{.klen = uint32_t(key.size()),
                     .vlen = uint32_t(value.size()),
                     .expiresAt = expires_at,
                     .meta = meta,
                     .userMeta = user_meta};
}

}  // namespace

core::Result<uint32_t> EncodeLogEntryTo(std::span<uint8_t> dst, std::string_view key,
                                        std::string_view value, uint8_t meta, uint8_t user_meta,
                                        uint64_t expires_at, uint32_t offset,
                                        const KVCipher& cipher) {
  const uint32_t total = LogEntrySize(key.size(), value.size(), expires_at);
  Assertf(dst.size() >= total, "log entry of %u bytes does not fit %zu bytes", total, dst.size());
  uint8_t* const base = dst.data();
  const size_t hlen = HeaderOf(key, value, meta, user_meta, expires_at).Encode(base);
  if (!key.empty()) std::memcpy(base + hlen, key.data(), key.size());
  if (!value.empty()) std::memcpy(base + hlen + key.size(), value.data(), value.size());
  if (core::Error err = SealEntry(base, hlen, key.size() + value.size(), offset, cipher)) {
    std::memset(base, 0, total);  // no plaintext left behind
    return core::Fail(std::move(err));
  }
  return total;
}

core::Result<uint32_t> EncodeLogEntry(std::string* dst, std::string_view key,
                                      std::string_view value, uint8_t meta, uint8_t user_meta,
                                      uint64_t expires_at, uint32_t offset,
                                      const KVCipher& cipher) {
  const uint32_t total = LogEntrySize(key.size(), value.size(), expires_at);
  uint8_t hbuf[kMaxHeaderSize];
  const size_t hlen = HeaderOf(key, value, meta, user_meta, expires_at).Encode(hbuf);
  // Appended piece by piece rather than resized first: no zero fill of the new tail.
  const size_t start = dst->size();
  dst->reserve(start + total);
  dst->append(reinterpret_cast<const char*>(hbuf), hlen);
  dst->append(key);
  dst->append(value);
  dst->append(kLogChecksumSize, '\0');
  uint8_t* base = reinterpret_cast<uint8_t*>(dst->data()) + start;
  if (core::Error err = SealEntry(base, hlen, key.size() + value.size(), offset, cipher)) {
    dst->resize(start);
    return core::Fail(std::move(err));
  }
  return total;
}

void ZeroFillLogTail(std::span<uint8_t> file, size_t end) {
  if (end >= file.size()) return;
  std::memset(file.data() + end, 0, std::min(kMaxHeaderSize, file.size() - end));
}

Entry TxnEndMarker(uint64_t commit_ts) {
  Assertf(commit_ts != 0, "transaction-end marker without a commit timestamp");
  Entry e;
  e.Key = KeyWithTs(kTxnKey, commit_ts);
  e.Value = std::to_string(commit_ts);
  e.meta = kMetaTxnEnd;
  return e;
}

namespace {

// The parts of one whole entry.
struct Frame {
  EntryHeader h;
  size_t hlen = 0;
  std::span<const uint8_t> kv;  // stored key and value bytes
};

// The whole entry at `offset` into `*f`; false when none is there (the end of valid data).
inline bool ReadFrame(std::span<const uint8_t> data, uint64_t offset, Frame* f) {
  if (offset > data.size()) return false;
  HashReader r(data, size_t(offset));
  core::Result<size_t> hlen = f->h.DecodeFrom(r);
  if (!hlen) return false;
  // klen 0 covers the zero header the writer leaves after the last entry; no entry written by
  // the engine has an empty key.
  if (f->h.klen == 0 || f->h.klen > kMaxLogKeyLen) return false;
  const uint64_t kvlen = uint64_t{f->h.klen} + f->h.vlen;
  if (*hlen + kvlen + kLogChecksumSize > kMaxU32) return false;

  std::span<const uint8_t> stored;
  if (!r.Read(size_t(kvlen), &f->kv)) return false;
  const uint32_t sum = r.Sum32();
  if (!r.Read(kLogChecksumSize, &stored)) return false;
  if (LoadBE32(stored.data()) != sum) return false;
  f->hlen = *hlen;
  return true;
}

// The offset of the first non-zero byte at or after `from`, or data.size().
size_t SkipZeros(std::span<const uint8_t> data, size_t from) {
  size_t i = from;
  while (i < data.size() && (i % 8) != 0 && data[i] == 0) ++i;
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, data.data() + i, 8);
    if (w != 0) break;
  }
  while (i < data.size() && data[i] == 0) ++i;
  return i;
}

}  // namespace

uint8_t* LogEntryBuffer::Allocate(size_t n) {
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < n) {
    // A fresh block; a kept block that is too small stays in front, unused.
    Block b;
    b.size = std::max(n, kBlockSize);
    b.data = std::make_unique_for_overwrite<uint8_t[]>(b.size);
    blocks_.push_back(std::move(b));
  }
  Block& b = blocks_.back();
  uint8_t* p = b.data.get() + b.used;
  b.used += n;
  return p;
}

void LogEntryBuffer::ClearBlocks() {
  // Keep the largest block that is not too large, so a steady replay allocates nothing.
  size_t keep = blocks_.size();
  for (size_t i = 0; i < blocks_.size(); ++i) {
    if (blocks_[i].size <= kKeptBlockSize &&
        (keep == blocks_.size() || blocks_[i].size > blocks_[keep].size)) {
      keep = i;
    }
  }
  if (keep == blocks_.size()) {
    blocks_.clear();
    return;
  }
  Block kept = std::move(blocks_[keep]);
  kept.used = 0;
  blocks_.clear();
  blocks_.push_back(std::move(kept));
}

uint32_t ProbeLogEntry(std::span<const uint8_t> data, uint64_t offset) {
  Frame f;
  if (!ReadFrame(data, offset, &f)) return 0;
  return uint32_t(f.hlen + f.kv.size() + kLogChecksumSize);
}

int64_t FindLogEntry(std::span<const uint8_t> data, uint64_t from) {
  // Byte 2 of an entry is the first byte of its key length, never 0 (klen >= 1).
  uint64_t p = from;
  while (p + 2 < data.size()) {
    if (data[p + 2] == 0) {
      p = SkipZeros(data, size_t(p + 2)) - 2;  // >= old p + 1: data[p + 2] was 0
      continue;
    }
    if (ProbeLogEntry(data, p) != 0) return int64_t(p);
    ++p;
  }
  return -1;
}

core::Result<EntryView> LogEntryReader::Read(uint32_t offset, LogEntryBuffer& plain_buf) {
  Frame f;
  if (!ReadFrame(data_, offset, &f)) return core::Fail(ErrTruncate);
  const EntryHeader& h = f.h;
  std::string_view plain = AsChars(f.kv);
  if (decrypt_ && !f.kv.empty()) {
    uint8_t* out = plain_buf.Allocate(f.kv.size());
    if (core::Error err = decrypt_(f.kv, offset, out)) return core::Fail(std::move(err));
    plain = std::string_view(reinterpret_cast<const char*>(out), f.kv.size());
  }
  EntryView e;
  e.Key = plain.substr(0, h.klen);
  e.Value = plain.substr(h.klen);
  e.ExpiresAt = h.expiresAt;
  e.offset = offset;
  e.UserMeta = h.userMeta;
  e.meta = h.meta;
  e.hlen = int(f.hlen);
  return e;
}

}  // namespace ketradb
