#pragma once
// ValueStruct: the value record stored in memtables and tables.
//
// Thread safety: a plain value; no synchronisation.
//
// Encoding: Meta (1 byte), UserMeta (1 byte), ExpiresAt as a uvarint (1..10 bytes), then the value
// bytes up to the end of the record. There is no value length: the container (skiplist node, table
// block entry) delimits the record. Version is not encoded; the reader sets it from the key.
//
// `Value` is a view: after Decode it points into the decoded bytes, which must outlive it.
#include <cstdint>
#include <span>
#include <string_view>

#include "ketradb/base/meta.h"
#include "ketradb/base/varint.h"

namespace ketradb {

struct ValueStruct {
  uint8_t Meta = 0;
  uint8_t UserMeta = 0;
  uint64_t ExpiresAt = 0;
  // The user value, or a 12-byte ValuePointer when Meta has kMetaValuePointer.
  std::string_view Value;
  uint64_t Version = 0;  // not encoded

  // 2 + UvarintLen(ExpiresAt) + len(Value).
  uint32_t EncodedSize() const { return uint32_t(2 + UvarintLen(ExpiresAt) + Value.size()); }

  // Writes the record at `dst` and returns the bytes written (EncodedSize()).
  // REQUIRES: dst has room for EncodedSize() bytes.
  uint32_t Encode(uint8_t* dst) const;

  // Reads Meta, UserMeta and ExpiresAt from `src` and makes Value the rest of `src` (no copy);
  // Version is left unchanged. Returns false, with Meta, UserMeta, ExpiresAt zero and Value empty,
  // when `src` is shorter than 3 bytes or its varint is malformed or cut short; never reads
  // outside `src`.
  bool Decode(std::span<const uint8_t> src);

  bool operator==(const ValueStruct&) const = default;
};

inline uint32_t ValueStruct::Encode(uint8_t* dst) const {
  dst[0] = Meta;
  dst[1] = UserMeta;
  size_t n = 2 + PutUvarint(dst + 2, ExpiresAt);
  if (!Value.empty()) __builtin_memcpy(dst + n, Value.data(), Value.size());
  return uint32_t(n + Value.size());
}

inline bool ValueStruct::Decode(std::span<const uint8_t> src) {
  if (src.size() >= 3) [[likely]] {
    size_t n = GetUvarint(src.subspan(2), &ExpiresAt);
    if (n != 0) [[likely]] {
      Meta = src[0];
      UserMeta = src[1];
      src = src.subspan(2 + n);
      Value = std::string_view(reinterpret_cast<const char*>(src.data()), src.size());
      return true;
    }
  }
  Meta = 0;
  UserMeta = 0;
  ExpiresAt = 0;
  Value = {};
  return false;
}

}  // namespace ketradb
