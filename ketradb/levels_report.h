#pragma once
// The text report of the levels that the database logs at close (LevelsToString).
//
// Thread safety: pure functions.
#include <cstdint>
#include <string>
#include <vector>

#include "ketradb/levels.h"

namespace ketradb {

// `n` bytes in units of powers of 1024 (B, KiB, MiB, GiB, TiB, PiB, EiB): below 10 as "%d B";
// otherwise rounded to one decimal, shown with it below 10 units ("1.5 KiB") and without it from
// 10 units on ("12 MiB"). Negative sizes are shown as 0 B.
std::string humanBytes(int64_t n);

// A newline, then one line per level:
//   "Level %d [%s]: NumTables: %02d. Size: %s of %s. Score: %.2f->%.2f StaleData: %s Target
//   FileSize: %s\n"
// ("B" marks the base level, a space the others), then "Level Done\n".
std::string levelsToString(const std::vector<LevelInfo>& levels);

}  // namespace ketradb
