/*
 * Turns a ValuePointer into its fixed 12-byte form and back. Encode and AppendTo both end up in
 * EncodeTo, so the field order is written in one place and has to match the loads in Decode.
 */
#include "ketradb/base/value_pointer.h"

#include "ketradb/base/bytes.h"

namespace ketradb {

void ValuePointer::EncodeTo(uint8_t* dst) const {
  StoreLE32(dst, Fid);
  StoreLE32(dst + 4, Len);
  // An Offset of 300 is stored as 2C 01 00 00.
  StoreLE32(dst + 8, Offset);
}

std::array<uint8_t, ValuePointer::kEncodedSize> ValuePointer::Encode() const {
  std::array<uint8_t, kEncodedSize> out;
  EncodeTo(out.data());
  return out;
}

void ValuePointer::AppendTo(std::string* dst) const {
  const auto bytes = Encode();
  dst->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool ValuePointer::Decode(std::span<const uint8_t> src) {
  if (src.size() < kEncodedSize) {
    *this = ValuePointer{};
    return false;
  }
  Fid = LoadLE32(src.data());
  Len = LoadLE32(src.data() + 4);
  Offset = LoadLE32(src.data() + 8);
  return true;
}

}  // namespace ketradb
