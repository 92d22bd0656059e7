// The long write run: many times the live data written through the engine while compaction keeps
// up, over a bounded key space (overwrites and deletions), so that the live data stays bounded
// while the bytes written grow.
//
// One writer commits transactions of random sets and deletions, seeded, and keeps a model map of
// the live keys. Every kSampleEvery transactions (a count of writes, never wall time) it samples
// the level-0 table count and the directory's disk usage (allocated blocks: the memtable and
// value-log files are mapped far beyond what they hold). Checked:
//   - compactions ran, and once the writer stops they settle: level 0 drains below its stall
//     count and nothing is left pending (a level that piles up for good never settles);
//   - after the close, the directory is within kFinalFactor × the live bytes (obsolete versions
//     and deleted keys were dropped, their tables removed);
//   - reopened, the database holds exactly the model's keys and values.
// How far compaction falls behind while the writer runs (level 0 at its stall count, the
// directory against the live bytes during the run) depends on the machine's spare CPU and disk
// throughput, so those figures are measured and printed, never asserted: the larger form is the
// benchmark that reports them.
// The run ends with one summary line (written GiB, throughput, level 0's maximum and mean, stall
// time, peak and final directory size against the live bytes) and the level shape.
//
// The size of the run: KETRADB_LONG_GIB=<GiB written> (default 1, the form CI runs, with small
// memtables and tables so that compactions are many; a minute or two on two cores); e.g.
//   KETRADB_LONG_GIB=8 build/dev/ketradb/ketradb_long_write_test
// for the larger form. It is a program of its own, in ctest as
// ketradb.LongWriteTest.LevelZeroAndDirectoryStayBounded with the label "long".
// KETRADB_LONG_SEED=<n> changes the seed (default 15). Values stay below the value threshold:
// they live in the tables, so the directory's size is the levels' and the memtable logs'. (The
// value log has no garbage collection yet; values kept there would grow it without bound.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ketradb/db.h"
#include "testing/temp_dir.h"

namespace ketradb {
namespace {

namespace stdfs = std::filesystem;

constexpr int kKeys = 128 * 1024;  // the key space
constexpr int kMinValue = 256, kMaxValue = 768;
constexpr int kOpsPerTxn = 64;
constexpr int kDeletePercent = 15;
constexpr int kSampleEvery = 64;  // transactions between samples
constexpr double kDuringFactor = 4.0, kFinalFactor = 3.0;
// How long the compactions may take to settle once the writer stops (a safety net: a level that
// piles up for good never settles).
constexpr auto kSettleLimit = std::chrono::minutes(10);

double EnvDouble(const char* name, double def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  return (end != v && d > 0) ? d : def;
}

// Disk usage of the regular files under `dir` (allocated blocks), and their apparent size.
struct DirSize {
  int64_t used = 0;
  int64_t apparent = 0;
};
DirSize SizeOf(const std::string& dir) {
  DirSize s;
  std::error_code ec;
  for (const auto& e : stdfs::recursive_directory_iterator(dir, ec)) {
    struct stat st;
    if (::stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // gone meanwhile
    s.used += static_cast<int64_t>(st.st_blocks) * 512;
    s.apparent += static_cast<int64_t>(st.st_size);
  }
  return s;
}

std::string Key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%08d", i);
  return buf;
}

double MiB(int64_t b) { return static_cast<double>(b) / (1 << 20); }

Options LongOptions(const std::string& dir) {
  Options opt = DefaultOptions(dir);
  opt.Logger = NewDefaultLogger(LogLevel::kWarning);
  opt.MemTableSize = int64_t{4} << 20;
  opt.BaseTableSize = int64_t{1} << 20;
  opt.BaseLevelSize = int64_t{8} << 20;
  opt.BlockCacheSize = int64_t{16} << 20;
  opt.NumCompactors = 2;
  opt.ValueThreshold = 1024;  // every value stays in the tables
  return opt;
}

TEST(LongWriteTest, LevelZeroAndDirectoryStayBounded) {
  const double gib = EnvDouble("KETRADB_LONG_GIB", 1.0);
  const uint64_t seed = static_cast<uint64_t>(EnvDouble("KETRADB_LONG_SEED", 15));
  const int64_t toWrite = static_cast<int64_t>(gib * static_cast<double>(int64_t{1} << 30));
  testkit::TempDir dir("ketradb-long");
  const Options opt = LongOptions(dir.path());

  std::map<std::string, std::string> model;
  int64_t live = 0;  // bytes of the live keys and values
  int64_t written = 0;
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> keyOf(0, kKeys - 1), sizeOf(kMinValue, kMaxValue),
      percent(0, 99);
  std::uniform_int_distribution<int> byteOf(0, 255);

  int samples = 0, atStall = 0, l0Max = 0, checkedDuring = 0, overDuring = 0;
  int64_t l0Sum = 0;
  DirSize peak;
  double peakRatio = 0;
  const int64_t warmUp = 2 * int64_t{kKeys} * (kMinValue + kMaxValue) / 2;
  int stallCount = 0;
  DBStats last, settled;
  std::string shape;
  const auto begin = std::chrono::steady_clock::now();
  {
    auto db = DB::Open(opt);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    std::string value;
    for (int64_t txns = 0; written < toWrite; ++txns) {
      std::map<std::string, std::optional<std::string>> writes;
      for (int i = 0; i < kOpsPerTxn; ++i) {
        const std::string k = Key(keyOf(rng));
        if (percent(rng) < kDeletePercent) {
          writes[k] = std::nullopt;
          written += static_cast<int64_t>(k.size());
          continue;
        }
        value.resize(static_cast<size_t>(sizeOf(rng)));
        for (char& c : value) c = static_cast<char>(byteOf(rng) & 0x3f);  // half compressible
        written += static_cast<int64_t>(k.size() + value.size());
        writes[k] = value;
      }
      core::Error err = (*db)->Update([&](Txn& txn) -> core::Error {
        for (const auto& [k, v] : writes) {
          core::Error e = v ? txn.Set(k, *v) : txn.Delete(k);
          if (e) return e;
        }
        return {};
      });
      ASSERT_FALSE(err) << err.Message();
      for (auto& [k, v] : writes) {
        auto it = model.find(k);
        if (it != model.end()) {
          live -= static_cast<int64_t>(it->first.size() + it->second.size());
          model.erase(it);
        }
        if (v) {
          live += static_cast<int64_t>(k.size() + v->size());
          model.emplace(k, std::move(*v));
        }
      }

      if (txns % kSampleEvery != 0) continue;
      last = (*db)->Stats();
      stallCount = last.NumLevelZeroTablesStall;
      const int l0 = last.Levels.empty() ? 0 : last.Levels[0].NumTables;
      ++samples;
      l0Sum += l0;
      l0Max = std::max(l0Max, l0);
      if (l0 >= stallCount) ++atStall;
      const DirSize now = SizeOf(dir.path());
      if (now.used > peak.used) peak = now;
      if (written >= warmUp && live > 0) {
        const double ratio = static_cast<double>(now.used) / static_cast<double>(live);
        peakRatio = std::max(peakRatio, ratio);
        ++checkedDuring;
        if (ratio > kDuringFactor) ++overDuring;
      }
    }
    last = (*db)->Stats();
    // The writer has stopped: the compactions catch up and settle.
    const auto settleBy = std::chrono::steady_clock::now() + kSettleLimit;
    for (;;) {
      settled = (*db)->Stats();
      const int l0 = settled.Levels.empty() ? 0 : settled.Levels[0].NumTables;
      if (settled.CompactionsRunning == 0 && settled.CompactionsPending == 0 && l0 < stallCount) {
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), settleBy)
          << "compactions did not settle: " << (*db)->LevelsToString();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the engine's state
    }
    shape = (*db)->LevelsToString();
    ASSERT_FALSE((*db)->Close());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const DirSize final = SizeOf(dir.path());

  std::printf(
      "long write: %.2f GiB written in %.1f s (%.1f MiB/s), %zu live keys, %.1f MiB live; "
      "level 0: max %d, mean %.2f, stall count %d, %d/%d samples at it; stalls %llu, %.2f s; "
      "directory peak %.1f MiB (apparent %.1f), final %.1f MiB = %.2fx live, peak after warm-up "
      "%.2fx live; %llu compactions; value log %.1f MiB%s",
      static_cast<double>(written) / (int64_t{1} << 30), seconds, MiB(written) / seconds,
      model.size(), MiB(live), l0Max, samples ? static_cast<double>(l0Sum) / samples : 0.0,
      stallCount, atStall, samples, static_cast<unsigned long long>(last.L0Stalls),
      static_cast<double>(last.L0StallMs) / 1000, MiB(peak.used), MiB(peak.apparent),
      MiB(final.used), static_cast<double>(final.used) / static_cast<double>(live), peakRatio,
      static_cast<unsigned long long>(last.CompactionsDone), MiB(last.ValueLogBytes),
      shape.c_str());

  ASSERT_GT(samples, 0);
  ASSERT_GT(checkedDuring, 0);
  std::printf("directory above %.0fx the live data in %d of %d samples after warm-up\n",
              kDuringFactor, overDuring, checkedDuring);
  EXPECT_GT(settled.CompactionsDone, 0u);
  EXPECT_LE(static_cast<double>(final.used), kFinalFactor * static_cast<double>(live))
      << "final directory " << MiB(final.used) << " MiB for " << MiB(live) << " MiB live";

  // Reopened, the database holds the model.
  auto db = DB::Open(opt);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  core::Error err = (*db)->View([&](Txn& txn) -> core::Error {
    auto it = txn.NewIterator();
    auto want = model.begin();
    size_t seen = 0;
    for (it->Rewind(); it->Valid(); it->Next(), ++seen) {
      const Item& item = it->Item();
      if (want == model.end()) {
        ADD_FAILURE() << "extra key " << item.Key();
        break;
      }
      if (item.Key() != want->first) {
        ADD_FAILURE() << "key " << item.Key() << ", want " << want->first;
        break;
      }
      auto v = item.ValueCopy();
      if (!v || *v != want->second) {
        ADD_FAILURE() << "value of " << want->first << " differs";
        break;
      }
      ++want;
    }
    core::Error iterErr = it->Err();
    it->Close();
    EXPECT_EQ(seen, model.size());
    return iterErr;
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE((*db)->Close());
}

}  // namespace
}  // namespace ketradb
