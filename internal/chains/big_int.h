#pragma once
// The big integer of chain quantities (wei and token amounts, chain ids, gas prices, signature
// scalars, balances), and its big-endian byte form.
//
// Thread safety: a BigInt is a plain value type; the functions are pure.
#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <iterator>
#include <vector>

namespace chains {

using BigInt = boost::multiprecision::cpp_int;

// The minimal big-endian bytes of `v` (no leading zero byte; zero gives no bytes).
// REQUIRES: v >= 0.
inline std::vector<uint8_t> BigEndianBytes(const BigInt& v) {
  std::vector<uint8_t> out;
  if (v.is_zero()) return out;
  boost::multiprecision::export_bits(v, std::back_inserter(out), 8);
  return out;
}

// The unsigned integer of big-endian `bytes` (empty gives zero).
inline BigInt FromBigEndian(const uint8_t* bytes, size_t n) {
  BigInt v;
  if (n != 0) boost::multiprecision::import_bits(v, bytes, bytes + n, 8);
  return v;
}

}  // namespace chains
