#pragma once
// ValuePointer: where a value kept in a value-log file lives. Stored as the value of a record
// whose Meta has kMetaValuePointer.
//
// Thread safety: a plain value; no synchronisation.
//
// Encoding: 12 bytes, little-endian u32 Fid, Len, Offset in this order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ketradb {

struct ValuePointer {
  static constexpr size_t kEncodedSize = 12;

  uint32_t Fid = 0;     // number of the value-log file
  uint32_t Len = 0;     // total length of the log entry (header + key + value + checksum)
  uint32_t Offset = 0;  // byte offset of the entry in that file

  bool IsZero() const { return Fid == 0 && Len == 0 && Offset == 0; }

  // The 12-byte encoding.
  std::array<uint8_t, kEncodedSize> Encode() const;
  // Writes the 12-byte encoding at `dst`. REQUIRES: dst has room for 12 bytes.
  void EncodeTo(uint8_t* dst) const;
  // Appends the 12-byte encoding to `dst`.
  void AppendTo(std::string* dst) const;

  // Reads the first 12 bytes of `src`. Returns false, leaving the pointer zero, when `src` is
  // shorter than 12 bytes.
  bool Decode(std::span<const uint8_t> src);

  bool operator==(const ValuePointer&) const = default;
};

}  // namespace ketradb
