/*
 * Finds files and folders by binary search over one list ordered by name; a folder exists only as
 * a shared name prefix.
 */
#include "service/frontend/static_tree.h"

#include <algorithm>

namespace bridge {

// The files must arrive sorted by name: the copy keeps their order, and both lookups depend on it.
StaticTree::StaticTree(std::span<const StaticFile> files) : files_(files.begin(), files.end()) {}

core::Result<StaticTree> StaticTree::Sub(std::string_view dir) const {
  const std::string prefix = std::string(dir) + "/";
  auto first = std::lower_bound(
      files_.begin(), files_.end(), prefix,
      [](const StaticFile& f, const std::string& p) { return f.name < std::string_view(p); });
  StaticTree sub;
  for (auto it = first; it != files_.end() && it->name.starts_with(prefix); ++it) {
    StaticFile f = *it;
    // Cutting the same prefix from each name keeps the new list sorted.
    f.name.remove_prefix(prefix.size());
    sub.files_.push_back(f);
  }
  if (sub.files_.empty()) {
    return core::Fail(core::Wrap(ErrStaticNotExist, "open " + std::string(dir) + ": "));
  }
  return sub;
}

const StaticFile* StaticTree::Find(std::string_view name) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), name,
                             [](const StaticFile& f, std::string_view n) { return f.name < n; });
  if (it == files_.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace bridge
