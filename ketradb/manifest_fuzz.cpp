// Fuzz target: manifest file bytes -> ReplayManifestFile. Arbitrary bytes give a Manifest or an
// error, never a crash, a hang or a read outside the input. A replayed Manifest keeps its
// invariant (every table in exactly its level's set), its valid length stays inside the input,
// and writing it back out replays to the same tables.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ketradb/base/errors.h"
#include "ketradb/manifest_format.h"

namespace {

void CheckInvariant(const ketradb::Manifest& m) {
  size_t in_levels = 0;
  for (size_t level = 0; level < m.Levels.size(); ++level) {
    for (uint64_t id : m.Levels[level].Tables) {
      auto it = m.Tables.find(id);
      ketradb::AssertTrue(it != m.Tables.end() && it->second.Level == level);
      ++in_levels;
    }
  }
  ketradb::AssertTrue(in_levels == m.Tables.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  // The external magic the input itself carries, so that replays get past the header.
  const uint16_t magic = size >= 6 ? static_cast<uint16_t>(data[4] << 8 | data[5]) : 0;
  auto r = ketradb::ReplayManifestFile(file, magic, nullptr);
  if (!r) return 0;
  ketradb::AssertTrue(r->valid_length >= ketradb::kManifestHeaderSize && r->valid_length <= size);
  CheckInvariant(r->manifest);

  const auto again = ketradb::BuildManifestFile(r->manifest, magic);
  auto back = ketradb::ReplayManifestFile(again, magic, nullptr);
  ketradb::AssertTrue(back.has_value() && back->valid_length == again.size());
  ketradb::AssertTrue(back->manifest.Tables == r->manifest.Tables);
  return 0;
}
