/*
 * Turns table ids into file names and back; ParseFileID undoes IDToFilename and NewFilename for
 * any 64-bit id.
 */
#include "ketradb/table/filename.h"

#include <charconv>
#include <cstdio>

namespace ketradb::table {

std::string IDToFilename(uint64_t id) {
  // The longest name is 20 digits plus ".sst", 24 characters, so it is never cut.
  char buf[32];
  const int n = std::snprintf(buf, sizeof(buf), "%06llu.sst", static_cast<unsigned long long>(id));
  return std::string(buf, size_t(n));
}

std::string NewFilename(uint64_t id, std::string_view dir) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  return out + IDToFilename(id);
}

std::pair<uint64_t, bool> ParseFileID(std::string_view name) {
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  // "<=" also rejects a bare ".sst", leaving at least one character to parse.
  if (name.size() <= kFileSuffix.size() || !name.ends_with(kFileSuffix)) return {0, false};
  name.remove_suffix(kFileSuffix.size());
  for (char c : name) {
    if (c < '0' || c > '9') return {0, false};
  }
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  // Digits alone can still exceed 64 bits; from_chars reports that through ec.
  if (ec != std::errc() || end != name.data() + name.size()) return {0, false};
  return {id, true};
}

}  // namespace ketradb::table
