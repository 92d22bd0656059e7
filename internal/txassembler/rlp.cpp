/*
 * Encodes by appending to a caller's buffer: both integer forms reduce to minimal big-endian bytes
 * and go through AppendString, which shares its header writer with WrapList.
 */
#include "internal/txassembler/rlp.h"

#include "core/error.h"

namespace txassembler::rlp {
namespace {

// Appends the header of a string (base 0x80) or list (base 0xc0) whose body has `len` bytes.
void AppendHeader(std::vector<uint8_t>& out, uint8_t base, uint64_t len) {
  if (len <= 55) {
    out.push_back(static_cast<uint8_t>(base + len));
    return;
  }
  uint8_t len_bytes[8];
  int n = 0;
  for (uint64_t l = len; l != 0; l >>= 8) len_bytes[n++] = static_cast<uint8_t>(l & 0xff);
  // Length 1024 is 0x0400, so n is 2 and a list starts with 0xc0+55+2 = 0xf9. The length bytes
  // were stored lowest first and are written in reverse: 04 00.
  out.push_back(static_cast<uint8_t>(base + 55 + n));
  while (n > 0) out.push_back(len_bytes[--n]);
}

}  // namespace

void AppendString(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  if (bytes.size() == 1 && bytes[0] < 0x80) {
    out.push_back(bytes[0]);
    return;
  }
  AppendHeader(out, 0x80, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void AppendInt(std::vector<uint8_t>& out, const BigInt& v) {
  if (v.sign() < 0) core::Fatal("txassembler: RLP of a negative integer");
  std::vector<uint8_t> bytes = BigEndianBytes(v);
  AppendString(out, bytes);
}

void AppendUint(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t bytes[8];
  int n = 0;
  // Filled from the end: 21000 (0x5208) puts 08 in bytes[7] and 52 in bytes[6], and the span
  // starts at bytes + 6. Zero leaves the span empty.
  for (uint64_t x = v; x != 0; x >>= 8) bytes[7 - n++] = static_cast<uint8_t>(x & 0xff);
  AppendString(out, std::span<const uint8_t>(bytes + 8 - n, static_cast<size_t>(n)));
}

std::vector<uint8_t> WrapList(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  // 9 is the longest header: one prefix byte and eight length bytes.
  out.reserve(payload.size() + 9);
  AppendHeader(out, 0xc0, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace txassembler::rlp
