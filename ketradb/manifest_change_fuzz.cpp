// Fuzz target: change-set payload bytes -> DecodeChangeSet, then the apply rules. A decoded set
// encodes and decodes to itself; checkChangeSet agrees with applyChangeSet on a Manifest that
// already holds a few tables, and a set it accepts applies in full.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ketradb/base/errors.h"
#include "ketradb/manifest_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto set = ketradb::DecodeChangeSet(std::span<const uint8_t>(data, size));
  if (!set) return 0;

  std::vector<uint8_t> encoded;
  ketradb::EncodeChangeSet(encoded, *set);
  auto back = ketradb::DecodeChangeSet(encoded);
  ketradb::AssertTrue(back.has_value() && *back == *set);

  ketradb::Manifest m;
  for (uint64_t id : {1, 2, 3}) {
    const auto c = ketradb::newCreateChange(id, static_cast<uint32_t>(id), 0, {});
    ketradb::AssertTrue(!ketradb::applyManifestChange(m, c, nullptr));
  }
  const core::Error checked = ketradb::checkChangeSet(m, *set);
  ketradb::Manifest applied = m;
  const core::Error err = ketradb::applyChangeSet(applied, *set, nullptr);
  ketradb::AssertTrue(static_cast<bool>(checked) == static_cast<bool>(err));
  if (checked) ketradb::AssertTrue(checked.Message() == err.Message());
  return 0;
}
