// Fuzz target: stored value bytes -> ValuePointer::Decode and ValueStruct::Decode (the value
// record of memtables and tables). Arbitrary bytes decode or are refused, never read outside
// the input, and what decodes encodes back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "ketradb/base/errors.h"
#include "ketradb/base/value_pointer.h"
#include "ketradb/base/value_struct.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  ketradb::ValuePointer vp;
  if (vp.Decode(in)) {
    ketradb::AssertTrue(size >= ketradb::ValuePointer::kEncodedSize);
    const auto enc = vp.Encode();
    ketradb::AssertTrue(std::memcmp(enc.data(), data, enc.size()) == 0);
  } else {
    ketradb::AssertTrue(size < ketradb::ValuePointer::kEncodedSize && vp.IsZero());
  }

  ketradb::ValueStruct vs;
  if (vs.Decode(in)) {
    ketradb::AssertTrue(vs.EncodedSize() <= size);
    std::vector<uint8_t> out(vs.EncodedSize());
    ketradb::AssertTrue(vs.Encode(out.data()) == out.size());
    // A varint with redundant continuation bytes decodes but encodes shorter: compare the parts.
    ketradb::AssertTrue(out[0] == data[0] && out[1] == data[1]);
    ketradb::AssertTrue(std::memcmp(out.data() + out.size() - vs.Value.size(),
                                    data + size - vs.Value.size(), vs.Value.size()) == 0);
  } else {
    ketradb::AssertTrue(vs.Meta == 0 && vs.ExpiresAt == 0 && vs.Value.empty());
  }
  return 0;
}
