#pragma once
// Checksums of stored bytes: CRC-32C (Castagnoli) for log entries, the key registry and table
// blocks, and xxHash64.
//
// Thread safety: the functions are pure; a Crc32c object is not synchronised (one user at a time).
//
// CRC-32C here is the standard reflected CRC with initial value and final xor 0xFFFFFFFF:
// CRC32C("123456789") == 0xE3069283.
#include <cryptopp/crc.h>

#include <cstdint>
#include <span>

namespace ketradb {

// CRC-32C of `data`.
uint32_t CRC32C(std::span<const uint8_t> data);

// xxHash64 of `data` with `seed`.
uint64_t XXH64Of(std::span<const uint8_t> data, uint64_t seed = 0);

// A running CRC-32C: Sum() is the CRC-32C of everything passed to Update so far.
class Crc32c {
 public:
  void Update(std::span<const uint8_t> data) { crc_.Update(data.data(), data.size()); }
  void UpdateByte(uint8_t b) { crc_.UpdateByte(b); }
  // The CRC-32C of the bytes so far; does not change the state.
  uint32_t Sum() const;

 private:
  CryptoPP::CRC32C crc_;
};

}  // namespace ketradb
