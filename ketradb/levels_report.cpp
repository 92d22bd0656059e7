/*
 * Renders level statistics as log text: levelsToString writes one line per LevelInfo, with the
 * byte counts formatted by humanBytes.
 */
#include "ketradb/levels_report.h"

#include <cmath>
#include <cstdio>

namespace ketradb {

std::string humanBytes(int64_t n) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  char buf[32];
  if (n < 10) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n < 0 ? 0 : n));
    return buf;
  }
  const double v = static_cast<double>(n);
  // The unit is fixed before rounding, so 1048575 bytes stay in KiB and print as "1024 KiB".
  int e = static_cast<int>(std::floor(std::log(v) / std::log(1024.0)));
  e = std::min(e, 6);
  const double scaled = std::floor(v / std::pow(1024.0, e) * 10 + 0.5) / 10;
  // The comparison uses the rounded value: 10200 bytes are 9.96 KiB, become 10.0 and print as "10
  // KiB".
  std::snprintf(buf, sizeof buf, scaled < 10 ? "%.1f %s" : "%.0f %s", scaled, kUnits[e]);
  return buf;
}

std::string levelsToString(const std::vector<LevelInfo>& levels) {
  std::string out = "\n";
  char buf[256];
  for (const LevelInfo& l : levels) {
    // The temporary strings behind c_str() live until this full expression ends, so snprintf reads
    // valid text.
    std::snprintf(buf, sizeof buf,
                  "Level %d [%s]: NumTables: %02d. Size: %s of %s. Score: %.2f->%.2f StaleData: %s "
                  "Target FileSize: %s\n",
                  l.Level, l.IsBaseLevel ? "B" : " ", l.NumTables, humanBytes(l.Size).c_str(),
                  humanBytes(l.TargetSize).c_str(), l.Score, l.Adjusted,
                  humanBytes(l.StaleDatSize).c_str(), humanBytes(l.TargetFileSize).c_str());
    out += buf;
  }
  out += "Level Done\n";
  return out;
}

}  // namespace ketradb
