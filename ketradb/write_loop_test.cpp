#include "ketradb/write_loop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ketradb/base/keys.h"
#include "ketradb/base/meta.h"
#include "ketradb/engine_testkit.h"
#include "ketradb/fs/fault_fs.h"
#include "ketradb/table/filename.h"
#include "ketradb/table/test_util.h"
#include "ketradb/txn.h"
#include "ketradb/txn_errors.h"

namespace ketradb {
namespace {

namespace stdfs = std::filesystem;
using table::testing::TempDir;

class WriteLoopTest : public ::testing::Test {
 protected:
  Options Opts(bool syncWrites) {
    Options o = DefaultOptions(Dir()).WithLogger(nullptr);
    o.MemTableSize = 1 << 16;
    o.ValueThreshold = 512;
    o.NumMemtables = 20;
    o.ValueLogFileSize = 1 << 20;
    o.SyncWrites = syncWrites;
    o.MetricsEnabled = false;
    o.FS = ffs_;
    EXPECT_FALSE(checkAndSetOptions(o));
    return o;
  }
  std::string Dir() const { return sub_.empty() ? dir_.path() : dir_.path() + "/" + sub_; }
  static std::string Key(int i) { return "key-" + std::to_string(100000 + i); }
  // A value of `len` bytes that names its key.
  static std::string Val(int i, size_t len = 40) {
    std::string v = "value-" + std::to_string(i) + "-";
    v.resize(len, 'x');
    return v;
  }
  // The newest committed value of `key`, or nullopt.
  static std::optional<std::string> Read(testkit::Engine& e, const std::string& key) {
    auto v = e.get(KeyWithTs(key, UINT64_MAX));
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    if (!v || (v->Meta == 0 && v->Value.empty())) return std::nullopt;
    if (v->Meta & kMetaValuePointer) {
      ValuePointer vp;
      EXPECT_TRUE(
          vp.Decode(std::span(reinterpret_cast<const uint8_t*>(v->Value.data()), v->Value.size())));
      auto rv = e.vlog->Read(vp);
      EXPECT_TRUE(rv.has_value()) << rv.error().Message();
      return rv ? std::optional<std::string>(std::string(rv->value())) : std::nullopt;
    }
    return v->Value;
  }
  size_t MemFiles() const {
    size_t n = 0;
    for (const auto& f : stdfs::directory_iterator(Dir())) {
      n += f.path().extension() == ".mem" ? 1 : 0;
    }
    return n;
  }

  TempDir dir_;
  std::string sub_;  // a subdirectory of dir_ for cases that need a fresh one
  std::shared_ptr<FaultFS> ffs_ = std::make_shared<FaultFS>();
};

// Concurrent commits reach the memtable in commit (version) order, batched, and all of them
// are readable afterwards.
TEST_F(WriteLoopTest, BatchesAppliedInCommitOrder) {
  testkit::Engine e;
  e.Open(Opts(false));
  constexpr int kThreads = 8, kPer = 150;
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; i++) {
        const int k = t * kPer + i;
        if (auto err = e.Put(Key(k), Val(k))) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  {
    std::lock_guard lock(e.mu);
    uint64_t last = 0;
    size_t entries = 0;
    for (const auto& req : e.published) {
      for (const auto& en : req) {
        const uint64_t v = ParseTs(en.Key);
        EXPECT_GE(v, last) << "a commit was applied before an earlier one";
        last = v;
        entries += (en.meta & kMetaTxnEnd) ? 0 : 1;
      }
    }
    EXPECT_EQ(entries, size_t(kThreads * kPer));
  }
  for (int k = 0; k < kThreads * kPer; k++) EXPECT_EQ(Read(e, Key(k)), Val(k)) << k;
  e.Close();
}

// A crash that loses every unsynced byte keeps every acknowledged commit with SyncWrites on,
// including those in memtables rotated out before the crash; large values come back through
// the value log. Without SyncWrites the same crash loses them (the test can see a loss).
TEST_F(WriteLoopTest, AcknowledgedCommitsSurviveCrash) {
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "SyncWrites" : "no SyncWrites");
    sub_ = sync ? "sync" : "nosync";
    stdfs::create_directories(Dir());
    constexpr int kKeys = 600;
    {
      testkit::Engine e;
      e.Open(Opts(sync), /*startFlusher=*/false);
      for (int k = 0; k < kKeys; k++) {
        ASSERT_FALSE(e.Put(Key(k), Val(k, k % 10 == 0 ? 2000 : 400)));
      }
      EXPECT_GE(e.memtables->ImmCount(), 2u) << "the test should cover rotation";
      e.Crash();
    }
    ASSERT_FALSE(ffs_->DropUnsyncedData());
    testkit::Engine e;
    e.Open(Opts(sync), /*startFlusher=*/false);
    int kept = 0;
    for (int k = 0; k < kKeys; k++) {
      auto v = Read(e, Key(k));
      if (sync) {
        EXPECT_EQ(v, Val(k, k % 10 == 0 ? 2000 : 400)) << k;
      }
      kept += v.has_value() ? 1 : 0;
    }
    if (!sync) {
      EXPECT_LT(kept, kKeys);
    }
    // The first commit after the reopen is above every version replayed.
    ASSERT_FALSE(e.Put("after", "x"));
    auto after = e.get(KeyWithTs("after", UINT64_MAX));
    ASSERT_TRUE(after.has_value());
    if (sync) {
      EXPECT_GT(after->Version, uint64_t(kKeys));
    }
    e.Crash();
  }
}

// Rotation and flush: full memtables become level-0 tables holding exactly what was written,
// their logs are deleted, and after close nothing waits in a memtable log.
TEST_F(WriteLoopTest, RotationAndFlushProduceLevelZeroTables) {
  constexpr int kKeys = 3000;
  {
    testkit::Engine e;
    Options o = Opts(false);
    o.NumMemtables = 2;  // writers wait for the flusher
    o.NumLevelZeroTablesStall = 1000;
    e.Open(o);
    for (int k = 0; k < kKeys; k++) ASSERT_FALSE(e.Put(Key(k), Val(k)));
    e.Close();
  }
  EXPECT_EQ(MemFiles(), 0u);
  testkit::Engine e;
  e.Open(Opts(false));
  const auto tables = e.lc->getTableInfo();
  ASSERT_GE(tables.size(), 3u);
  uint32_t keys = 0;
  for (const auto& t : tables) {
    EXPECT_EQ(t.Level, 0);
    keys += t.KeyCount;
  }
  EXPECT_EQ(keys, uint32_t(kKeys));
  EXPECT_EQ(e.memtables->MaxVersion(), 0u);  // everything comes from the tables
  for (int k = 0; k < kKeys; k++) EXPECT_EQ(Read(e, Key(k)), Val(k)) << k;
  e.Close();
}

// A flush that fails is retried after a pause until it succeeds; the memtable serves reads and
// keeps its log until then.
TEST_F(WriteLoopTest, FailedFlushIsRetried) {
  testkit::Engine e;
  std::atomic<int> pauses{0};
  e.flushSleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(1));
    pauses++;
  };
  e.Open(Opts(false));
  // The first table file the flusher will create exists already: its exclusive create fails.
  const uint64_t first = e.lc->nextFileID();
  { std::ofstream(table::NewFilename(first, Dir())) << "not a table"; }
  ASSERT_FALSE(e.Put("k", "v"));
  e.Close();
  EXPECT_EQ(pauses.load(), 1);
  EXPECT_EQ(stdfs::file_size(table::NewFilename(first, Dir())), 11u)
      << "a file not ours was touched";
  EXPECT_EQ(MemFiles(), 0u);
  testkit::Engine again;
  again.Open(Opts(false));
  const auto tables = again.lc->getTableInfo();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].ID, first + 1);
  EXPECT_EQ(Read(again, "k"), "v");
  again.Close();
}

TEST_F(WriteLoopTest, RefusesTooBigAndBlockedWrites) {
  testkit::Engine e;
  Options o = Opts(false);
  e.Open(o);
  std::vector<Entry> big(size_t(o.maxBatchCount));
  for (size_t i = 0; i < big.size(); i++) big[i].Key = KeyWithTs(Key(int(i)), 1);
  auto r = e.writes->sendToWriteCh(big, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Txn is too big to fit into one request");
  big.pop_back();
  // One entry fewer fits; an empty request completes too.
  auto ok = e.writes->sendToWriteCh(big, 0);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_FALSE(ok->Wait());
  auto empty = e.writes->sendToWriteCh({}, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->Wait());

  e.writes->Stop();
  auto blocked = e.writes->sendToWriteCh({Entry{.Key = KeyWithTs("x", 5)}}, 0);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().Message(), "Writes are blocked, possibly due to DropAll or Close");
  e.Close();
}

// A request whose requester does not come to wait is still applied (by the loop's own thread,
// after a short delay), and the late Wait reports its outcome. Requests queued behind it by
// requesters that do wait go in the same or a later batch, in order.
TEST_F(WriteLoopTest, RequestNobodyWaitsForIsApplied) {
  testkit::Engine e;
  e.Open(Opts(false));
  auto alone = e.writes->sendToWriteCh({Entry{.Key = KeyWithTs("alone", 7), .Value = "v"}}, 0);
  ASSERT_TRUE(alone.has_value()) << alone.error().Message();
  // Bounded by the test's timeout: without the loop's thread nothing would ever apply it.
  while (!Read(e, "alone")) std::this_thread::yield();
  EXPECT_FALSE(alone->Wait());

  auto first = e.writes->sendToWriteCh({Entry{.Key = KeyWithTs("k", 8), .Value = "first"}}, 0);
  auto second = e.writes->sendToWriteCh({Entry{.Key = KeyWithTs("k", 9), .Value = "second"}}, 0);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_FALSE(second->Wait());  // applies both, unless the loop's thread took the first
  EXPECT_EQ(Read(e, "k"), "second");
  EXPECT_FALSE(first->Wait());
  e.Close();
}

// The loop marks a request's commit timestamp done before its requester returns from the wait,
// for applied and failed requests alike; a refused request's stays with its sender. A reader
// begun then reads at it without waiting for anybody.
TEST_F(WriteLoopTest, CommitTimestampsAreDoneBeforeTheirRequestersReturn) {
  testkit::Engine e;
  e.Open(Opts(true));
  WaterMark& txnMark = e.orc->txnMark();
  for (uint64_t ts : {1, 2, 3}) txnMark.Begin(ts);  // as the oracle assigns them
  auto first = e.writes->sendToWriteCh({Entry{.Key = KeyWithTs("a", 1), .Value = "1"}}, 1);
  auto second = e.writes->sendToWriteCh({Entry{.Key = KeyWithTs("b", 2), .Value = "2"}}, 2);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_FALSE(second->Wait());
  EXPECT_EQ(txnMark.DoneUntil(), 2u);
  EXPECT_FALSE(first->Wait());
  EXPECT_EQ(Txn(e.deps, false).ReadTs(), 2u);

  ffs_->FailOn(FsOp::kMsync, ".mem", 0, 1);
  auto failed = e.writes->sendToWriteCh({Entry{.Key = KeyWithTs("c", 3), .Value = "3"}}, 3);
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->Wait());
  EXPECT_EQ(txnMark.DoneUntil(), 3u);
  ffs_->ClearFaults();

  txnMark.Begin(4);
  e.writes->BlockWrites(true);
  auto refused = e.writes->sendToWriteCh({Entry{.Key = KeyWithTs("d", 4), .Value = "4"}}, 4);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(txnMark.DoneUntil(), 3u);
  txnMark.Done(4);
  e.Close();
}

// A value-log failure fails every request of its batch; later batches work again.
TEST_F(WriteLoopTest, ValueLogFailureFailsTheBatch) {
  testkit::Engine e;
  e.Open(Opts(true));
  ffs_->FailOn(FsOp::kMsync, ".vlog", 0, 1);
  const core::Error err = e.Put("big", std::string(4000, 'v'));
  EXPECT_TRUE(err) << "a commit whose value could not be made durable was acknowledged";
  ffs_->ClearFaults();
  ASSERT_FALSE(e.Put("big", std::string(4000, 'w')));
  EXPECT_EQ(Read(e, "big"), std::string(4000, 'w'));
  e.Close();
}

}  // namespace
}  // namespace ketradb
