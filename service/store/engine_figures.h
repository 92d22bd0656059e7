#pragma once
// EngineFigures: what an operator watches of the engine under the persistent swap store, in the
// form the health document carries ("store_stats") and the metrics text is made from.
//
// Thread safety: plain values.
#include <cstdint>
#include <functional>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/json/fields.h"

namespace bridge {

struct EngineLevelFigures {
  int64_t Level = 0;
  int64_t Tables = 0;
  int64_t Bytes = 0;
};

struct EngineFigures {
  std::vector<EngineLevelFigures> Levels;  // level 0 first
  int64_t Level0Tables = 0;                // tables in level 0
  int64_t Level0StallTables = 0;           // level-0 count at which writes stall
  uint64_t WriteStalls = 0;                // times writes waited for level 0 to drain
  int64_t WriteStallMs = 0;                // total time they waited
  int64_t ValueLogBytes = 0;
  uint64_t CompactionsDone = 0;  // since the store opened
};

// Reads the figures of the store in use (set by the start-up wiring for the persistent store).
using EngineFiguresSource = std::function<EngineFigures()>;

}  // namespace bridge

template <>
struct json::Fields<bridge::EngineLevelFigures> {
  using L = bridge::EngineLevelFigures;
  static constexpr std::string_view kName = "EngineLevelFigures";
  static constexpr auto kList =
      std::make_tuple(json::Field("level", &L::Level), json::Field("tables", &L::Tables),
                      json::Field("bytes", &L::Bytes));
};

template <>
struct json::Fields<bridge::EngineFigures> {
  using F = bridge::EngineFigures;
  static constexpr std::string_view kName = "EngineFigures";
  static constexpr auto kList = std::make_tuple(
      json::Field("levels", &F::Levels), json::Field("level0_tables", &F::Level0Tables),
      json::Field("level0_stall_tables", &F::Level0StallTables),
      json::Field("write_stalls", &F::WriteStalls), json::Field("write_stall_ms", &F::WriteStallMs),
      json::Field("value_log_bytes", &F::ValueLogBytes),
      json::Field("compactions_done", &F::CompactionsDone));
};
