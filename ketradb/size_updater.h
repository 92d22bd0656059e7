#pragma once
// Size accounting: the bytes the database's tables and value-log files take on disk, published
// as "ketradb_size_bytes_lsm" (under Dir) and "ketradb_size_bytes_vlog" (under ValueDir). The
// database computes them once at open and then every minute (never in memory).
//
// Thread safety: the functions may be called from any thread.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/error.h"

namespace ketradb {

struct Options;

inline constexpr std::chrono::milliseconds kSizeUpdateInterval = std::chrono::minutes(1);

struct dirSizes {
  int64_t lsm = 0;   // files ending ".sst"
  int64_t vlog = 0;  // files ending ".vlog"
};

// Walks `dir` and everything below it summing the sizes of table and value-log files. A file
// that vanishes during the walk is skipped; other walk errors are returned (with the sums so far
// left in `out`).
core::Error totalSize(const std::string& dir, dirSizes& out);

// Computes the sizes of opt.Dir (and of opt.ValueDir when it is another directory, which then
// gives the value-log size) and publishes them. A walk error is only logged (debug) "Got error
// while calculating total size of directory: %s".
void calculateSize(const Options& opt);

}  // namespace ketradb
