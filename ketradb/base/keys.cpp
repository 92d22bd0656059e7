/*
 * Adds and reads the version suffix of stored keys. Storing the complement makes newer versions
 * sort first: version 5 ends in 0xFA and version 6 in 0xF9.
 */
#include "ketradb/base/keys.h"

#include <cstring>

#include "ketradb/base/bytes.h"

namespace ketradb {

void AppendKeyWithTs(std::string* dst, std::string_view key, uint64_t ts) {
  uint8_t suffix[kTsSize];
  StoreBE64(suffix, ~ts);
  // One reservation covers both appends.
  dst->reserve(dst->size() + key.size() + kTsSize);
  dst->append(key);
  dst->append(reinterpret_cast<const char*>(suffix), kTsSize);
}

std::string KeyWithTs(std::string_view key, uint64_t ts) {
  std::string out;
  AppendKeyWithTs(&out, key, ts);
  return out;
}

uint64_t ParseTs(std::string_view key) {
  if (key.size() <= kTsSize) return 0;
  return ~LoadBE64(reinterpret_cast<const uint8_t*>(key.data() + key.size() - kTsSize));
}

}  // namespace ketradb
