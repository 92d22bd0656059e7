#include "ketradb/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ketradb/fs/fault_fs.h"
#include "ketradb/table/test_util.h"
#include "ketradb/txn_errors.h"

namespace ketradb {
namespace {

namespace stdfs = std::filesystem;
using table::testing::TempDir;

// The live threads of this process (a failed open must leave none of its own behind). A thread
// already joined can still be listed for a moment while the kernel finishes its exit; such
// threads carry the exiting flag (PF_EXITING, 0x4, the 7th field after the name in its stat)
// and are not counted.
size_t ThreadCount() {
  size_t n = 0;
  for (const auto& e : stdfs::directory_iterator("/proc/self/task")) {
    const std::string stat = testkit::Slurp(e.path().string() + "/stat");
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;  // gone meanwhile
    std::istringstream in(stat.substr(name_end + 1));
    std::string field;
    for (int i = 0; i < 7; ++i) in >> field;
    if ((std::stoull(field) & 0x4) == 0) ++n;
  }
  return n;
}

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    out.insert(e.path().filename().string() + ":" +
               std::to_string(e.is_regular_file() ? e.file_size() : 0));
  }
  return out;
}

// The number of tables the report gives for `level`.
int TablesAt(const std::string& report, int level) {
  const std::string tag = "Level " + std::to_string(level) + " [";
  const size_t at = report.find(tag);
  if (at == std::string::npos) return -1;
  const size_t n = report.find("NumTables: ", at);
  return std::stoi(report.substr(n + 11, 2));
}

class DBTest : public ::testing::Test {
 protected:
  Options Opts() const {
    Options o = DefaultOptions(dir_.path()).WithLogger(nullptr);
    o.MemTableSize = 1 << 16;
    o.ValueThreshold = 256;
    o.ValueLogFileSize = 1 << 20;
    o.SyncWrites = true;
    return o;
  }
  static core::Error Put(DB& db, const std::string& k, const std::string& v) {
    return db.Update([&](Txn& t) { return t.Set(k, v); });
  }
  static std::optional<std::string> Get(DB& db, const std::string& k) {
    std::optional<std::string> out;
    auto err = db.View([&](Txn& t) -> core::Error {
      auto item = t.Get(k);
      if (!item) return item.error().Is(ErrKeyNotFound) ? core::Error() : item.error();
      auto v = item->ValueCopy();
      if (!v) return v.error();
      out = *v;
      return {};
    });
    EXPECT_FALSE(err) << err.Message();
    return out;
  }
  TempDir dir_;
};

// Open, write small and large values, close, reopen: everything is there, the first commit after
// the reopen is above every stored version, and the tables hold what was flushed at close.
TEST_F(DBTest, ReopenKeepsCommitsAndVersionsGrow) {
  uint64_t before = 0;
  {
    auto db = DB::Open(Opts());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    for (int i = 0; i < 300; i++) {
      ASSERT_FALSE(
          Put(**db, "k" + std::to_string(i), std::string(i % 3 ? 20 : 1000, 'a' + i % 26)));
    }
    before = (*db)->MaxVersion();
    EXPECT_FALSE((*db)->Close());
    EXPECT_FALSE((*db)->Close());  // a second close does nothing
    EXPECT_TRUE((*db)->IsClosed());
  }
  EXPECT_FALSE(stdfs::exists(dir_.path() + "/LOCK"));
  auto db = DB::Open(Opts());
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_EQ((*db)->MaxVersion(), before);
  for (int i = 0; i < 300; i++) {
    EXPECT_EQ(Get(**db, "k" + std::to_string(i)), std::string(i % 3 ? 20 : 1000, 'a' + i % 26))
        << i;
  }
  ASSERT_FALSE(Put(**db, "after", "x"));
  EXPECT_EQ((*db)->MaxVersion(), before + 1);
  EXPECT_FALSE((*db)->Close());
  EXPECT_EQ(Put(**db, "late", "x").Message(), "DB Closed");
}

// Closing while level 0 is at its stall limit (nothing compacts it here) ends the flush instead
// of retrying forever; the memtables not flushed keep their logs and replay at the next open.
TEST_F(DBTest, CloseWithAFullLevelZeroKeepsUnflushedMemtables) {
  Options o = Opts();
  o.NumLevelZeroTables = 1;
  o.NumLevelZeroTablesStall = 2;
  o.NumCompactors = 0;
  constexpr int kKeys = 1500;
  auto val = [](int i) { return std::string(40, char('a' + i % 26)); };
  for (int round = 0; round < 2; round++) {
    auto db = DB::Open(o);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    if (round == 0) {
      for (int i = 0; i < kKeys; i++) ASSERT_FALSE(Put(**db, "k" + std::to_string(i), val(i)));
    }
    for (int i = 0; i < kKeys; i++) EXPECT_EQ(Get(**db, "k" + std::to_string(i)), val(i)) << i;
    EXPECT_FALSE((*db)->Close());
    if (round == 0) {
      // The test must have reached the stall: some memtable logs are left.
      size_t mems = 0;
      for (const auto& f : stdfs::directory_iterator(dir_.path())) {
        mems += f.path().extension() == ".mem" ? 1 : 0;
      }
      EXPECT_GE(mems, 1u);
    }
  }
}

TEST_F(DBTest, SecondOpenOfAHeldDirectoryFails) {
  auto db = DB::Open(Opts());
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  ASSERT_FALSE(Put(**db, "k", "v"));
  const std::set<std::string> before = Listing(dir_.path());
  auto second = DB::Open(Opts());
  EXPECT_EQ(Listing(dir_.path()), before);  // nothing touched, not even the pid file
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(
      second.error().Message().starts_with("Cannot acquire directory lock on \"" + dir_.path() +
                                           "\".  Another process is using this ketradb database."))
      << second.error().Message();
  // The holder is unaffected.
  EXPECT_EQ(Get(**db, "k"), "v");
  EXPECT_TRUE(stdfs::exists(dir_.path() + "/LOCK"));
  EXPECT_FALSE((*db)->Close());
}

// A read-only open shares the directory with other read-only opens, reads what is stored and
// refuses commits.
TEST_F(DBTest, ReadOnlyOpensReadAndRefuseWrites) {
  {
    auto db = DB::Open(Opts());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    ASSERT_FALSE(Put(**db, "k", "v"));
    ASSERT_FALSE((*db)->Close());
  }
  Options o = Opts();
  o.ReadOnly = true;
  o.SyncWrites = false;
  auto a = DB::Open(o);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  auto b = DB::Open(o);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(Get(**a, "k"), "v");
  EXPECT_TRUE(Put(**b, "k", "w"));
  EXPECT_EQ(Get(**b, "k"), "v");
  EXPECT_FALSE(DB::Open(Opts()).has_value());  // a writer is kept out
  EXPECT_FALSE((*a)->Close());
  EXPECT_FALSE((*b)->Close());
}

TEST_F(DBTest, ReadOnlyOpenOfAMissingDirectoryCreatesNothing) {
  Options o = Opts();
  o.Dir = o.ValueDir = dir_.path() + "/missing";
  o.ReadOnly = true;
  o.SyncWrites = false;
  auto db = DB::Open(o);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().Message(), "Cannot find directory \"" + o.Dir + "\" for read-only open");
  EXPECT_FALSE(stdfs::exists(o.Dir));
}

// A failed open at any step stops what it started and lets go of the directory: no thread of it
// is left, the pid file is gone, and the next open succeeds with the data intact.
TEST_F(DBTest, FailedOpenLeavesNothingRunningAndNoLockHeld) {
  {
    auto db = DB::Open(Opts());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    ASSERT_FALSE(Put(**db, "kept", std::string(2000, 'v')));  // in the value log
    ASSERT_FALSE((*db)->Close());
  }
  struct Case {
    const char* step;
    FsOp op;
    const char* path;
  };
  const Case cases[] = {
      {"pid file", FsOp::kWrite, "LOCK"},
      {"manifest", FsOp::kOpen, "MANIFEST"},
      {"key registry", FsOp::kOpen, "KEYREGISTRY"},
      {"memtable log", FsOp::kOpen, ".mem"},
      {"levels (table file)", FsOp::kOpen, ".sst"},
      {"value log", FsOp::kOpen, ".vlog"},
      {"discard statistics", FsOp::kOpen, "DISCARD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    auto fs = std::make_shared<FaultFS>();
    fs->FailOn(c.op, c.path, 0, -1);
    Options o = Opts();
    o.FS = fs;
    const size_t threads = ThreadCount();
    auto db = DB::Open(o);
    ASSERT_FALSE(db.has_value());
    EXPECT_GT(fs->FaultsInjected(), 0);
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_FALSE(stdfs::exists(dir_.path() + "/LOCK"));
    auto again = DB::Open(Opts());
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(Get(**again, "kept"), std::string(2000, 'v'));
    EXPECT_FALSE((*again)->Close());
  }
}

// After a crash (what was not synced is lost; the memtable logs replay) the first commit gets
// the version after the largest one stored.
TEST_F(DBTest, FirstCommitAfterACrashGetsMaxVersionPlusOne) {
  auto fs = std::make_shared<FaultFS>();
  Options o = Opts();
  o.FS = fs;
  uint64_t before = 0;
  {
    auto db = DB::Open(o);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    for (int i = 0; i < 50; i++) ASSERT_FALSE(Put(**db, "k" + std::to_string(i), "v"));
    before = (*db)->MaxVersion();
    EXPECT_EQ(before, 50u);
    fs->CrashAfter(0);
    (void)(*db)->Close();
  }
  fs->ClearFaults();
  ASSERT_FALSE(fs->DropUnsyncedData());
  EXPECT_FALSE(stdfs::exists(dir_.path() + "/000001.sst"));  // nothing was flushed: a replay
  auto db = DB::Open(o);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_EQ((*db)->MaxVersion(), before);
  ASSERT_FALSE(Put(**db, "after", "x"));
  EXPECT_EQ((*db)->MaxVersion(), before + 1);
  EXPECT_EQ(Get(**db, "k49"), "v");
  EXPECT_FALSE((*db)->Close());
}

// Close flushes the mutable memtable into a table (its log goes); with CompactL0OnClose it then
// moves level 0 down once, even with no compactor running.
TEST_F(DBTest, CloseFlushesAndCompactsLevelZeroWhenAsked) {
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "CompactL0OnClose" : "plain close");
    TempDir dir;
    Options o = Opts();
    o.Dir = o.ValueDir = dir.path();
    o.SyncWrites = false;  // commit speed only: Close syncs what it writes
    o.NumCompactors = 0;
    o.CompactL0OnClose = compact;
    constexpr int kKeys = 1200;  // a few memtables' worth
    auto val = [](int i) { return std::string(60, char('a' + i % 26)); };
    {
      auto db = DB::Open(o);
      ASSERT_TRUE(db.has_value()) << db.error().Message();
      for (int i = 0; i < kKeys; i++) ASSERT_FALSE(Put(**db, "k" + std::to_string(i), val(i)));
      EXPECT_FALSE((*db)->Close());
    }
    for (const auto& f : stdfs::directory_iterator(dir.path())) {
      EXPECT_NE(f.path().extension(), ".mem") << f.path();
    }
    auto db = DB::Open(o);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    const std::string report = (*db)->LevelsToString();
    if (compact) {
      EXPECT_EQ(TablesAt(report, 0), 0) << report;
    } else {
      EXPECT_GE(TablesAt(report, 0), 2) << report;
    }
    for (int i = 0; i < kKeys; i += 7) EXPECT_EQ(Get(**db, "k" + std::to_string(i)), val(i)) << i;
    EXPECT_FALSE((*db)->Close());
  }
}

// A flush that fails while the database closes (a broken disk) does not keep Close waiting;
// the memtables keep their logs and the next open has every commit.
TEST_F(DBTest, CloseEndsWhenTheFlushFailsAndTheLogsReplay) {
  auto fs = std::make_shared<FaultFS>();
  Options o = Opts();
  o.FS = fs;
  o.SyncWrites = false;  // commit speed only
  o.NumCompactors = 0;
  constexpr int kKeys = 1500;
  auto val = [](int i) { return std::string(40, char('a' + i % 26)); };
  {
    auto db = DB::Open(o);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    fs->FailOn(FsOp::kOpen, ".sst", 0, -1);  // no table can be written from here on
    for (int i = 0; i < kKeys; i++) ASSERT_FALSE(Put(**db, "k" + std::to_string(i), val(i)));
    EXPECT_FALSE((*db)->Close());  // the logs are kept, nothing is lost: no error to report
  }
  fs->ClearFaults();
  auto db = DB::Open(o);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  for (int i = 0; i < kKeys; i++) EXPECT_EQ(Get(**db, "k" + std::to_string(i)), val(i)) << i;
  EXPECT_FALSE((*db)->Close());
}

// Commits queued behind a full level 0 that nothing compacts: at close the flusher gives up (the
// database is closing) while the write queue still holds requests that need a new memtable. Those
// fail instead of waiting for room forever; the close returns, and every commit reported done is
// there after the next open.
TEST_F(DBTest, CloseBehindAFullLevelZeroFailsTheWritesThatCannotFit) {
  Options o = Opts();
  o.SyncWrites = false;
  o.NumCompactors = 0;
  o.NumLevelZeroTables = 1;
  o.NumLevelZeroTablesStall = 2;
  o.NumMemtables = 1;
  o.ValueThreshold = 4096;       // values stay inline and fill the memtables
  constexpr int kCommits = 300;  // ~900 KiB: far more than level 0 and the queue take
  auto val = [](int i) { return std::string(3000, char('a' + i % 26)); };
  std::mutex mu;
  std::vector<int> done;
  int failed = 0;
  {
    auto db = DB::Open(o);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    // All begun first: a transaction begun later would wait for the commits before it.
    std::vector<std::unique_ptr<Txn>> txns;
    for (int i = 0; i < kCommits; i++) txns.push_back((*db)->NewTransaction(true));
    for (int i = 0; i < kCommits; i++) {
      ASSERT_FALSE(txns[i]->Set("k" + std::to_string(i), val(i)));
      txns[i]->CommitWith([&, i](core::Error err) {
        std::lock_guard lock(mu);
        if (err) {
          ++failed;
        } else {
          done.push_back(i);
        }
      });
    }
    (void)(*db)->Close();
  }
  EXPECT_GT(failed, 0);  // the test reached the full queue
  Options reopen = o;
  reopen.NumCompactors = 2;  // level 0 drains now
  auto db = DB::Open(reopen);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  for (int i : done) EXPECT_EQ(Get(**db, "k" + std::to_string(i)), val(i)) << i;
  EXPECT_FALSE((*db)->Close());
}

}  // namespace
}  // namespace ketradb
