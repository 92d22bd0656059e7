// Fuzz target: log file bytes -> the log entry reader, as a replay walks it: entries from offset
// 20 until the end of valid data or an error, plain and (when the first byte is odd) through an
// AES-CTR decrypt hook. Also the header decoder on its own. Arbitrary bytes end in ErrTruncate or
// an error, never a crash, a hang or a read outside the input; every entry delivered lies inside
// the input, and (plain files) its key and value are the stored bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "ketradb/base/errors.h"
#include "ketradb/base/log_entry.h"
#include "ketradb/base/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);

  // Headers longer than any the writer makes (varints padded with continuation bytes) are refused.
  constexpr size_t kMaxDecodedHeader = ketradb::kMaxHeaderSize;
  ketradb::EntryHeader h;
  const size_t hlen = h.Decode(file);
  ketradb::AssertTrue(hlen <= kMaxDecodedHeader && hlen <= size);
  if (hlen != 0) {
    uint8_t out[ketradb::kMaxHeaderSize];
    ketradb::AssertTrue(h.Encode(out) <= hlen);
  }

  const bool encrypted = size > 0 && (data[0] & 1) != 0;
  ketradb::KVCipher cipher;
  if (encrypted) {
    static constexpr uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    static constexpr uint8_t kIV[ketradb::kBaseIVSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto c = ketradb::NewLogCipher(kKey, std::span<const uint8_t, ketradb::kBaseIVSize>(kIV));
    ketradb::AssertTrue(c.has_value());
    cipher = *c;
  }
  ketradb::LogEntryReader reader(file, cipher);
  uint64_t offset = 20;
  while (offset < size && offset <= UINT32_MAX) {
    auto e = reader.Read(static_cast<uint32_t>(offset));
    if (!e) break;
    const uint64_t len = e->Len();
    ketradb::AssertTrue(len > 0 && offset + len <= size);
    ketradb::AssertTrue(e->offset == offset && e->hlen > 0 &&
                        static_cast<size_t>(e->hlen) <= kMaxDecodedHeader);
    if (!encrypted) {
      // Key and value are the stored bytes after the header (which may use longer varints
      // than the encoder writes, so only the body is compared with a re-encoding).
      const uint8_t* body = data + offset + e->hlen;
      ketradb::AssertTrue(reinterpret_cast<const uint8_t*>(e->Key.data()) == body &&
                          reinterpret_cast<const uint8_t*>(e->Value.data()) ==
                              body + e->Key.size());
      std::string again;
      auto n = ketradb::EncodeLogEntry(&again, e->Key, e->Value, e->meta, e->UserMeta, e->ExpiresAt,
                                       static_cast<uint32_t>(offset));
      ketradb::AssertTrue(n.has_value() && *n <= len);
      const size_t body_len = e->Key.size() + e->Value.size();
      ketradb::AssertTrue(std::memcmp(again.data() + (*n - 4 - body_len), body, body_len) == 0);
    }
    offset += len;
  }
  return 0;
}
