/*
 * Sums file sizes by extension in a recursive walk and hands the totals to the metric setters; a
 * walk that fails still contributes the bytes counted before the error.
 */
#include "ketradb/size_updater.h"

#include <filesystem>
#include <system_error>

#include "ketradb/metrics.h"
#include "ketradb/options.h"

namespace ketradb {

namespace stdfs = std::filesystem;

core::Error totalSize(const std::string& dir, dirSizes& out) {
  std::error_code ec;
  stdfs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return core::New(dir + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return core::New(dir + ": " + ec.message());
    const stdfs::path& p = it->path();
    const std::string ext = p.extension().string();
    if (ext != ".sst" && ext != ".vlog") continue;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    const uintmax_t size = it->file_size(fec);
    if (fec) continue;  // removed meanwhile (a compaction or a value-log clean-up)
    (ext == ".sst" ? out.lsm : out.vlog) += static_cast<int64_t>(size);
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends before its own
  // check sees ec; without this test a partial sum would pass as complete.
  if (ec) return core::New(dir + ": " + ec.message());
  return {};
}

void calculateSize(const Options& opt) {
  auto walk = [&opt](const std::string& dir) {
    dirSizes s;
    if (core::Error err = totalSize(dir, s)) {
      opt.Debugf("Got error while calculating total size of directory: %s", dir.c_str());
    }
    return s;
  };
  const dirSizes main = walk(opt.Dir);
  int64_t vlog = main.vlog;
  // Replaces the first sum, not adds: 11 bytes under Dir and 40 under ValueDir publish 40.
  if (opt.ValueDir != opt.Dir) vlog = walk(opt.ValueDir).vlog;
  LSMSizeSet(opt.MetricsEnabled, opt.Dir, main.lsm);
  VlogSizeSet(opt.MetricsEnabled, opt.ValueDir, vlog);
}

}  // namespace ketradb
