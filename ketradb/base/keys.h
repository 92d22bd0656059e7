#pragma once
// Versioned keys: the user key followed by 8 bytes holding the bitwise complement of the 64-bit
// version, big-endian (2^64 - 1 - version). Version 0 means "no version set".
//
// Thread safety: pure functions on byte strings.
//
// Ordering (CompareKeys): user-key parts as unsigned byte strings (on a common prefix the shorter
// is smaller), then the 8-byte suffixes as unsigned byte strings, so for one user key the newest
// version sorts first, and KeyWithTs(k, 0) (eight 0xFF) is the last position of k.
//
// Keys read from disk may be malformed: a key shorter than 8 bytes has no version suffix; it is its
// own user-key part with an empty suffix (it sorts before every versioned key of the same user
// key). ParseTs of a key of 8 bytes or fewer is 0.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ketradb {

// Length of the version suffix of a stored key.
inline constexpr size_t kTsSize = 8;
// The longest user key the engine accepts.
inline constexpr size_t kMaxKeySize = 65000;

// User keys must not start with this prefix; the engine's own keys do.
inline constexpr std::string_view kInternalKeyPrefix = "!ketrdb!";
// User key of the transaction-end marker in log files.
inline constexpr std::string_view kTxnKey = "!ketrdb!txn";
// Prefix of the banned-namespace keys: followed by an 8-byte namespace.
inline constexpr std::string_view kBannedNsKey = "!ketrdb!banned";

// `key` followed by the big-endian complement of `ts` (len(key) + 8 bytes).
std::string KeyWithTs(std::string_view key, uint64_t ts);
// Appends KeyWithTs(key, ts) to `dst`.
void AppendKeyWithTs(std::string* dst, std::string_view key, uint64_t ts);

// The version of a stored key: 0 if the key is 8 bytes or shorter, otherwise the complement of
// the big-endian value of its last 8 bytes.
uint64_t ParseTs(std::string_view key);

// The user-key part: `key` without its last 8 bytes (the whole key when shorter than 8 bytes).
inline std::string_view ParseKey(std::string_view key) {
  return key.size() < kTsSize ? key : key.substr(0, key.size() - kTsSize);
}

// True when both keys have the same length and the same user-key part.
inline bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ParseKey(a) == ParseKey(b);
}

// Negative, 0 or positive as a sorts before, equal to, or after b (order above).
inline int CompareKeys(std::string_view a, std::string_view b) {
  const size_t la = a.size() < kTsSize ? a.size() : a.size() - kTsSize;
  const size_t lb = b.size() < kTsSize ? b.size() : b.size() - kTsSize;
  const size_t common = la < lb ? la : lb;
  // memcmp compares as unsigned bytes.
  if (common != 0) {
    if (int c = __builtin_memcmp(a.data(), b.data(), common); c != 0) return c;
  }
  if (la != lb) return la < lb ? -1 : 1;
  const size_t sa = a.size() - la, sb = b.size() - lb;  // 8, or 0 for a short key
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  uint64_t xa, xb;  // the suffixes as big-endian integers order like their bytes
  __builtin_memcpy(&xa, a.data() + la, kTsSize);
  __builtin_memcpy(&xb, b.data() + lb, kTsSize);
  if constexpr (std::endian::native == std::endian::little) {
    xa = __builtin_bswap64(xa);
    xb = __builtin_bswap64(xb);
  }
  return xa < xb ? -1 : (xa > xb ? 1 : 0);
}

}  // namespace ketradb
