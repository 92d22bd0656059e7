// Fuzz target: key registry file bytes -> ParseKeyRegistry, without a master key and with a
// 16-byte one. Arbitrary bytes give keys or an error, never a crash or a read outside the input;
// what is parsed is consistent (ids, key lengths, whole size inside the input).
#include <cstddef>
#include <cstdint>
#include <span>

#include "ketradb/base/errors.h"
#include "ketradb/key_registry_format.h"

namespace {

void Parse(std::span<const uint8_t> file, std::span<const uint8_t> master) {
  auto r = ketradb::ParseKeyRegistry(file, master);
  if (!r) return;
  ketradb::AssertTrue(r->whole_size >= ketradb::kRegistryHeaderSize &&
                      r->whole_size <= file.size());
  uint64_t largest = 0;
  for (const auto& [id, key] : r->keys) {
    ketradb::AssertTrue(key && key->KeyId == id);
    const size_t n = key->Data.size();
    ketradb::AssertTrue(n == 16 || n == 24 || n == 32);
    if (id > largest) largest = id;
  }
  ketradb::AssertTrue(largest == r->next_key_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr uint8_t kMaster[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const std::span<const uint8_t> file(data, size);
  Parse(file, {});
  Parse(file, kMaster);
  return 0;
}
