// Crash safety against lost unsynced data: the crash tests' workload (workload.h) runs in this
// process on a FaultFS; at a seeded crash point (a number of file operations after a number of
// commits, or in the middle of an open) every operation starts failing, the database is closed as
// far as it can be, and everything that was not synced at the crash point is dropped. The next
// open must succeed and hold every acknowledged transaction whole and nothing in part.
//
// KETRADB_CRASH_FULL=1 runs 60 crashes instead of 12; KETRADB_CRASH_SEED=<n> picks another seed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ketradb/crash/workload.h"
#include "ketradb/fs/fault_fs.h"
#include "testing/temp_dir.h"

namespace ketradb::crashtest {
namespace {

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(FaultCrashTest, UnsyncedDataLostAtACrashNeverHoldsBackAnAcknowledgedCommit) {
  const bool full = EnvNumber("KETRADB_CRASH_FULL", 0) != 0;
  const int crashes = full ? 60 : 12;
  const uint64_t seed = EnvNumber("KETRADB_CRASH_SEED", 20261221) + 1;
  SCOPED_TRACE("KETRADB_CRASH_SEED=" + std::to_string(seed - 1));
  std::mt19937_64 rng(seed);
  testkit::TempDir dir("ketradb-faultcrash");
  auto fs = std::make_shared<FaultFS>();
  Options opt = CrashOptions(dir.path());
  opt.FS = fs;

  std::vector<uint64_t> known(kStreams, 0);  // per stream: acknowledged or seen whole
  auto checkPrefixes = [&known](const std::vector<uint64_t>& p) {
    for (int s = 0; s < kStreams; ++s) {
      EXPECT_GE(p[s], known[s]) << "stream " << s
                                << ": an acknowledged or already seen transaction is gone";
      EXPECT_LE(p[s], known[s] + 1)
          << "stream " << s << ": more than the one unacknowledged commit is there";
      known[s] = std::max(known[s], p[s]);
    }
  };
  // A power loss: what was not synced at the crash point is gone.
  auto reboot = [&fs] {
    fs->ClearFaults();
    ASSERT_FALSE(fs->DropUnsyncedData());
  };
  for (int crash = 0; crash < crashes; ++crash) {
    enum { kDuringOpen, kDuringWrites, kDuringClose } where;
    switch (rng() % 6) {
      case 0:
        where = kDuringOpen;
        break;
      case 1:
        where = kDuringClose;
        break;
      default:
        where = kDuringWrites;
    }
    const uint64_t commits = rng() % 2 ? rng() % 60 : rng() % 400;
    const int ops = static_cast<int>(where == kDuringWrites ? rng() % 40 : rng() % 120);
    SCOPED_TRACE("crash " + std::to_string(crash) + ": " +
                 (where == kDuringOpen
                      ? "after " + std::to_string(ops) + " file operations of the open"
                      : "after " + std::to_string(commits) + " commits and " + std::to_string(ops) +
                            " file operations" + (where == kDuringClose ? " of the close" : "")));
    if (where == kDuringOpen) fs->CrashAfter(ops);
    auto db = DB::Open(opt);
    if (where == kDuringOpen) {
      // Failing there is fine; the recovery is checked after the reboot.
      if (db) {
        (void)(*db)->Close();
      } else {
        EXPECT_TRUE(fs->Crashed()) << db.error().Message();
      }
      db = {};
      reboot();
      continue;
    }
    ASSERT_TRUE(db.has_value()) << "open after a crash: " << db.error().Message();
    auto p = Verify(**db, seed, kStreams);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    checkPrefixes(*p);
    if (::testing::Test::HasFailure()) return;

    // The writers, one per stream; the one that makes the `commits`-th commit sets the crash
    // point (and in the close case all of them stop there).
    std::atomic<uint64_t> made{0};
    if (where == kDuringWrites && commits == 0) fs->CrashAfter(ops);
    std::vector<std::thread> writers;
    for (int st = 0; st < kStreams; ++st) {
      writers.emplace_back([&, st] {
        for (uint64_t i = (*p)[st];; ++i) {
          const uint64_t n = made.load();
          if (where == kDuringClose && n >= commits) return;
          if (n > commits + 3000) {
            ADD_FAILURE() << "the crash point was never reached";
            return;
          }
          if (core::Error err = Commit(**db, seed, st, i)) {
            EXPECT_TRUE(fs->Crashed()) << "stream " << st << ", commit " << i
                                       << " failed without a crash: " << err.Message();
            return;
          }
          known[st] = i + 1;
          if (made.fetch_add(1) + 1 == commits && where == kDuringWrites) fs->CrashAfter(ops);
        }
      });
    }
    for (std::thread& w : writers) w.join();
    if (where == kDuringClose) fs->CrashAfter(ops);
    // After the crash point the close fails (the disk is gone), but it must end and let go of
    // everything; a crash point later than the close's last operation is no crash at all.
    (void)(*db)->Close();
    db = {};
    reboot();
    if (::testing::Test::HasFailure()) return;
  }

  auto db = DB::Open(opt);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  auto p = Verify(**db, seed, kStreams);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  checkPrefixes(*p);
  EXPECT_FALSE((*db)->Close());
}

}  // namespace
}  // namespace ketradb::crashtest
