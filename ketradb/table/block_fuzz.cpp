// Arbitrary bytes as a raw table block: parsing, verification, every position, both directions
// and seeks end in an error or at the end, never in a crash or an out-of-bounds read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ketradb/table/block.h"
#include "ketradb/table/block_iterator.h"

namespace {
using ketradb::OwnedBytes;
using namespace ketradb::table;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The block keeps a view of its bytes: give it a heap copy of exactly `size` bytes so that any
  // read past them is caught.
  OwnedBytes owned;
  owned.data.reset(new uint8_t[size == 0 ? 1 : size]);
  owned.size = size;
  if (size != 0) __builtin_memcpy(owned.data.get(), data, size);
  const std::span<const uint8_t> raw(owned.data.get(), size);
  auto b = ParseBlock(raw, std::move(owned), 0);
  if (!b) return 0;
  (void)(*b)->Verify();
  BlockIterator it;
  it.SetBlock(*b, 1, 0);
  std::vector<std::string> keys;
  size_t n = 0;
  for (it.SeekToFirst(); it.Valid() && n < 100000; it.Next(), ++n) {
    if (keys.size() < 32) keys.emplace_back(it.Key());
    (void)it.Val();
  }
  n = 0;
  for (it.SeekToLast(); it.Valid() && n < 100000; it.Prev(), ++n) (void)it.Key();
  keys.emplace_back("");
  keys.emplace_back(std::string(12, '\xFF'));
  for (const auto& k : keys) {
    it.Seek(k);
    if (it.Valid()) (void)it.Key();
  }
  it.Reset();
  return 0;
}
