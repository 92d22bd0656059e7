// Transactions over the in-memory test store: conflicts, own writes, limits and their messages,
// commit batches and their order, failures of the write queue, View/Update, managed mode.
#include "ketradb/txn.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "ketradb/base/keys.h"
#include "ketradb/base/meta.h"
#include "ketradb/txn_errors.h"
#include "ketradb/txn_run.h"
#include "ketradb/txn_testkit.h"

namespace ketradb {
namespace {

using testkit::TestDB;

// The error of a read, null when it found something.
core::Error ErrOf(const core::Result<Item>& r) { return r ? core::Error() : r.error(); }

core::Error Put(TestDB& db, std::string_view key, std::string_view value) {
  return Update(db.deps, [&](Txn& txn) { return txn.Set(key, value); });
}

// The committed value of `key` as a fresh reader sees it, or the read's error text.
std::string Read(TestDB& db, std::string_view key) {
  std::string out;
  core::Error err = View(db.deps, [&](Txn& txn) -> core::Error {
    auto item = txn.Get(key);
    if (!item) return item.error();
    auto v = item->ValueCopy();
    if (!v) return v.error();
    out = *v;
    return {};
  });
  return err ? "error: " + err.Message() : out;
}

// Both transactions start at read timestamp 0 and read k before writing it. t1 commits at 1, above
// t2's snapshot, so t2's read is stale and its commit fails. Without the Get calls neither commit
// would conflict.
TEST(TxnTest, TheSecondOfTwoConflictingCommitsFails) {
  TestDB db;
  Txn t1(db.deps, true), t2(db.deps, true);
  for (Txn* t : {&t1, &t2}) {
    EXPECT_TRUE(ErrOf(t->Get("k")).Is(ErrKeyNotFound));
    ASSERT_TRUE(t->Set("k", t == &t1 ? "one" : "two").ok());
  }
  ASSERT_TRUE(t1.Commit().ok());
  core::Error err = t2.Commit();
  EXPECT_TRUE(err.Is(ErrConflict));
  EXPECT_EQ(err.Message(), "Transaction Conflict. Please retry");
  EXPECT_EQ(Read(db, "k"), "one");
  // A transaction begun after the first commit reads it and may commit.
  Txn t3(db.deps, true);
  ASSERT_TRUE(t3.Get("k").has_value());
  ASSERT_TRUE(t3.Set("k", "three").ok());
  EXPECT_TRUE(t3.Commit().ok());
}

// Each round commits a new version of a between the start of txn and its commit. Only the round
// that has read a fails; reading b, which nobody writes, does not matter.
TEST(TxnTest, OnlyReadsOfKeysOthersWroteConflict) {
  TestDB db;
  ASSERT_TRUE(Put(db, "a", "0").ok());
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    bool conflict;
  };
  for (const Case& c : std::vector<Case>{{"writes only", {}, false},
                                         {"reads another key", {"b"}, false},
                                         {"reads the written key", {"b", "a"}, true}}) {
    Txn txn(db.deps, true);
    for (const auto& k : c.reads) (void)txn.Get(k);
    ASSERT_TRUE(Put(db, "a", c.name).ok());  // commits after txn's snapshot
    ASSERT_TRUE(txn.Set("c", "x").ok());
    EXPECT_EQ(txn.Commit().Is(ErrConflict), c.conflict) << c.name;
  }
}

TEST(TxnTest, ReadOnlyTransactionsNeverConflict) {
  TestDB db;
  ASSERT_TRUE(Put(db, "k", "v1").ok());
  Txn reader(db.deps, false);
  ASSERT_EQ(reader.Get("k")->ValueCopy().value(), "v1");
  ASSERT_TRUE(Put(db, "k", "v2").ok());
  // Its snapshot stays, and its commit (nothing to write) succeeds.
  EXPECT_EQ(reader.Get("k")->ValueCopy().value(), "v1");
  EXPECT_TRUE(reader.Set("k", "x").Is(ErrReadOnlyTxn));
  EXPECT_TRUE(reader.Commit().ok());
  // Read-write transactions that read but write nothing commit as well.
  Txn rw(db.deps, true);
  ASSERT_TRUE(rw.Get("k").has_value());
  ASSERT_TRUE(Put(db, "k", "v3").ok());
  EXPECT_TRUE(rw.Commit().ok());
}

TEST(TxnTest, ATransactionSeesItsOwnPendingWrites) {
  TestDB db;
  ASSERT_TRUE(Put(db, "stored", "old").ok());
  ASSERT_TRUE(Put(db, "gone", "old").ok());
  Txn txn(db.deps, true);
  ASSERT_TRUE(txn.Set("stored", "first").ok());
  ASSERT_TRUE(txn.Set("stored", "second").ok());  // the latest write wins
  ASSERT_TRUE(txn.Set("new", "n").ok());
  ASSERT_TRUE(txn.Delete("gone").ok());

  auto item = txn.Get("stored");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->ValueCopy().value(), "second");
  // A pending entry has no commit timestamp yet and reports the read timestamp instead, 2 here
  // after the two Puts.
  EXPECT_EQ(item->Version(), txn.ReadTs());
  EXPECT_EQ(txn.Get("new")->ValueCopy().value(), "n");
  EXPECT_TRUE(ErrOf(txn.Get("gone")).Is(ErrKeyNotFound));

  // Reads of pending keys are not reads of the database: a concurrent commit of those keys
  // does not conflict.
  ASSERT_TRUE(Put(db, "stored", "other").ok());
  ASSERT_TRUE(txn.Commit().ok());
  EXPECT_EQ(Read(db, "stored"), "second");
  EXPECT_EQ(Read(db, "new"), "n");
  EXPECT_EQ(Read(db, "gone"), "error: Key not found");
  // One write per key reached the store.
  EXPECT_EQ(db.store.Batches().back().size(), 4u);  // stored, new, gone + end marker
}

// Seeding the oracle with 41 makes 41 the first read timestamp and 42 the first commit timestamp,
// so new versions are above everything stored before.
TEST(TxnTest, TheFirstCommitAfterARestartGetsMaxVersionPlusOne) {
  TestDB db(TestDB::TestOptions(), /*maxVersion=*/41);
  Txn reader(db.deps, false);
  EXPECT_EQ(reader.ReadTs(), 41u);  // sees every version up to 41
  Txn txn(db.deps, true);
  ASSERT_TRUE(txn.Set("k", "v").ok());
  ASSERT_TRUE(txn.Commit().ok());
  const auto batch = db.store.Batches().at(0);
  EXPECT_EQ(ParseTs(batch.at(0).Key), 42u);
  Txn after(db.deps, false);
  EXPECT_EQ(after.ReadTs(), 42u);
  EXPECT_EQ(after.Get("k")->Version(), 42u);
}

// The batch arrives sorted by key whatever the order of the calls, and the end marker comes last
// under the same timestamp. MemoryStore skips the marker when it fills its skiplist but keeps it
// in Batches, which is why it can be checked here.
TEST(TxnTest, ACommitBatchCarriesTheTransactionFraming) {
  TestDB db;
  Txn txn(db.deps, true);
  ASSERT_TRUE(txn.Set("b", "2").ok());
  ASSERT_TRUE(txn.Set("a", "1").ok());
  ASSERT_TRUE(txn.Delete("c").ok());
  ASSERT_TRUE(txn.Commit().ok());
  const auto batch = db.store.Batches().at(0);
  ASSERT_EQ(batch.size(), 4u);
  const uint64_t ts = ParseTs(batch[0].Key);
  EXPECT_EQ(ts, 1u);
  const char* keys[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(batch[i].Key, KeyWithTs(keys[i], ts));
    EXPECT_TRUE(batch[i].meta & kMetaTxnMember);
  }
  EXPECT_EQ(batch[2].meta, kMetaDeleted | kMetaTxnMember);
  EXPECT_EQ(batch[3].Key, KeyWithTs(kTxnKey, ts));
  EXPECT_EQ(batch[3].Value, "1");
  EXPECT_EQ(batch[3].meta, kMetaTxnEnd);
}

// An empty commit must finish without asking the oracle for a timestamp; otherwise nextTs would be
// 2 here. The earlier Get changes nothing.
TEST(TxnTest, CommittingNothingWritesNothing) {
  TestDB db;
  Txn txn(db.deps, true);
  (void)txn.Get("k");
  EXPECT_TRUE(txn.Commit().ok());
  EXPECT_TRUE(db.store.Batches().empty());
  EXPECT_EQ(db.orc->nextTs(), 1u);  // no timestamp used
}

// The order of the checks decides which error a caller sees when several apply. Set looks at
// read-only first, so an empty key on a reader gives ErrReadOnlyTxn; Get looks for an empty key
// before it looks at the discarded state.
TEST(TxnTest, WritesAreCheckedInOrder) {
  TestDB db;
  Txn reader(db.deps, false);
  EXPECT_TRUE(reader.Set("", "v").Is(ErrReadOnlyTxn));  // read-only before the key checks

  Txn txn(db.deps, true);
  EXPECT_EQ(txn.Set("", "v").Message(), "Key cannot be empty");
  EXPECT_EQ(txn.Set("!ketrdb!x", "v").Message(), "Key is using a reserved !ketrdb! prefix");
  EXPECT_EQ(txn.Delete("!ketrdb!").Message(), "Key is using a reserved !ketrdb! prefix");
  EXPECT_TRUE(txn.Set("!ketrdb", "v").ok());  // 7 bytes of the prefix are an ordinary key
  EXPECT_TRUE(txn.Set(std::string(65000, 'k'), "v").ok());
  const std::string tooLong(65001, 'k');
  core::Error err = txn.Set(tooLong, "v");
  ASSERT_TRUE(err);
  // Sixteen bytes to a line put the last dump line at offset 0x3f0 = 1008, and 1008 + 16 = 1024.
  EXPECT_TRUE(err.Message().starts_with(
      "Key with size 65001 exceeded 65000 limit. Key:\n"
      "00000000  6b 6b 6b 6b 6b 6b 6b 6b  6b 6b 6b 6b 6b 6b 6b 6b  |kkkkkkkkkkkkkkkk|\n"))
      << err.Message().substr(0, 200);
  // The dump covers the first 1024 bytes: 64 lines.
  EXPECT_TRUE(err.Message().ends_with(
      "000003f0  6b 6b 6b 6b 6b 6b 6b 6b  6b 6b 6b 6b 6b 6b 6b 6b  |kkkkkkkkkkkkkkkk|\n"));
  txn.Discard();
  EXPECT_EQ(txn.Set("k", "v").Message(), "This transaction has been discarded. Create a new one");
  EXPECT_TRUE(ErrOf(txn.Get("k")).Is(ErrDiscardedTxn));
  EXPECT_TRUE(ErrOf(txn.Get("")).Is(ErrEmptyKey));
  EXPECT_EQ(txn.Commit().Message(), "Trying to commit a discarded txn");
}

// A value of exactly ValueLogFileSize, 1 << 20 = 1048576 bytes, is accepted, and one byte more is
// refused already in Set. The 0x01 bytes are unprintable and appear as dots in the dump.
TEST(TxnTest, AValueLongerThanAValueLogFileIsRefused) {
  Options opt = TestDB::TestOptions();
  opt.ValueLogFileSize = 1 << 20;
  opt.MemTableSize = 64 << 20;
  ASSERT_TRUE(checkAndSetOptions(opt).ok());
  TestDB db(opt);
  Txn txn(db.deps, true);
  EXPECT_TRUE(txn.Set("k", std::string(1 << 20, 'v')).ok());
  core::Error err = txn.Set("k2", std::string((1 << 20) + 1, '\x01'));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with(
      "Value with size 1048577 exceeded 1048576 limit. Value:\n"
      "00000000  01 01 01 01 01 01 01 01  01 01 01 01 01 01 01 01  |................|\n"));
}

// The largest value allowed is ValueThreshold - 1: with a threshold of 64, 63 bytes pass and 64
// fail with 63 named as the limit. Delete brings no value and passes.
TEST(TxnTest, InMemoryValuesMustStayInline) {
  Options opt = TestDB::TestOptions();
  opt.Dir = opt.ValueDir = "";
  opt.InMemory = true;
  opt.ValueThreshold = 64;
  ASSERT_TRUE(checkAndSetOptions(opt).ok());
  TestDB db(opt);
  Txn txn(db.deps, true);
  EXPECT_TRUE(txn.Set("k", std::string(63, 'v')).ok());
  // 64 bytes would go to a value log, which an in-memory database does not have.
  core::Error err = txn.Set("k", std::string(64, 'v'));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("Value with size 64 exceeded 63 limit. Value:\n"));
  EXPECT_TRUE(txn.Delete("k").ok());
}

// Both limits are exclusive. For the count, the marker and a make 2, below 3, and a second entry
// would make 3. In the last size case the value at the threshold gives 21 + 240 + 12 + 2 + 10 =
// 285, where its full 100 bytes would give 373.
TEST(TxnTest, TheBatchLimitsCountTheEndMarker) {
  // MemTableSize 1920: maxBatchCount 3, maxBatchSize 288.
  Options opt = TestDB::TestOptions();
  opt.MemTableSize = 1920;
  opt.ValueThreshold = 100;
  ASSERT_TRUE(checkAndSetOptions(opt).ok());
  ASSERT_EQ(opt.maxBatchCount, 3);
  ASSERT_EQ(opt.maxBatchSize, 288);
  TestDB db(opt);
  {
    // Count: the marker and one entry fit, a second entry does not.
    Txn txn(db.deps, true);
    EXPECT_TRUE(txn.Set("a", "1").ok());
    EXPECT_EQ(txn.Set("b", "2").Message(), "Txn is too big to fit into one request");
    // The refused write leaves the transaction usable: a is still committed.
    EXPECT_TRUE(txn.Commit().ok());
  }
  // Size: 21 (marker) + key + value + 2 + 10 must stay below 288.
  EXPECT_TRUE(Txn(db.deps, true).Set(std::string(155, 'k'), std::string(99, 'v')).ok());  // 287
  // One more key byte gives 21 + 156 + 99 + 12 = 288, which is no longer below the limit.
  EXPECT_TRUE(Txn(db.deps, true).Set(std::string(156, 'k'), std::string(99, 'v')).Is(ErrTxnTooBig));
  // A value at the threshold goes to the value log: 12 + 2 bytes instead of its length.
  EXPECT_TRUE(Txn(db.deps, true).Set(std::string(240, 'k'), std::string(100, 'v')).ok());
}

// A store error is not reported as a missing key: Get wraps it with the key, quoted and with the
// newline escaped, so the message stays on one line.
TEST(TxnTest, ReadErrorsAreWrappedWithTheKey) {
  TestDB db;
  db.store.FailGets(core::Error::New("disk on fire"));
  Txn txn(db.deps, false);
  auto item = txn.Get("k\n");
  ASSERT_FALSE(item.has_value());
  EXPECT_EQ(item.error().Message(), "DB::Get key: \"k\\n\" err: disk on fire");
  db.store.FailGets({});
}

// Time comes from db.now through deps.nowUnix, so the test moves the clock instead of sleeping.
// With the clock at 1000000 the expiry is 1000010, and the entry is gone at exactly 1000010. The
// rule is the same for the stored k and the pending p, and a snapshot taken earlier does not keep
// k visible.
TEST(TxnTest, ExpiredVersionsAreNotFound) {
  TestDB db;
  Entry e;
  e.Key = "k";
  e.Value = "v";
  e.ExpiresAt = db.now + 10;
  ASSERT_TRUE(Update(db.deps, [&](Txn& txn) { return txn.SetEntry(e); }).ok());
  EXPECT_EQ(Read(db, "k"), "v");
  Txn txn(db.deps, true);
  Entry p = e;
  p.Key = "p";
  ASSERT_TRUE(txn.SetEntry(p).ok());
  EXPECT_TRUE(txn.Get("p").has_value());
  db.now += 10;  // expiry reached
  EXPECT_TRUE(ErrOf(txn.Get("p")).Is(ErrKeyNotFound));
  EXPECT_TRUE(ErrOf(txn.Get("k")).Is(ErrKeyNotFound));
}

// The caller fills in flags and a version that belong to the commit path, and SetEntry must not
// let them through. A surviving kMetaTxnEnd, for one, would make MemoryStore skip the entry as
// framing, and the final Read would find nothing. UserMeta is the caller's and stays 7.
TEST(TxnTest, SetEntryKeepsOnlyTheCallersFlags) {
  TestDB db;
  Entry e;
  e.Key = "k";
  e.Value = "v";
  e.UserMeta = 7;
  e.meta = kMetaValuePointer | kMetaTxnEnd | kMetaTxnMember;
  e.version = 99;
  ASSERT_TRUE(Update(db.deps, [&](Txn& txn) { return txn.SetEntry(e); }).ok());
  const auto batch = db.store.Batches().at(0);
  EXPECT_EQ(batch.at(0).meta, kMetaTxnMember);
  EXPECT_EQ(ParseTs(batch.at(0).Key), 1u);
  EXPECT_EQ(batch.at(0).UserMeta, 7);
  EXPECT_EQ(Read(db, "k"), "v");
}

// The two failures end in different places. A failed send queues nothing, so the store never marks
// timestamp 1 done and the commit path must do it; after a failed apply the store's worker marks
// timestamp 2.
TEST(TxnTest, AFailedWriteReleasesItsCommitTimestamp) {
  TestDB db;
  db.store.FailNextSend(core::Error::New("Writes are blocked, possibly due to DropAll or Close"));
  EXPECT_EQ(Put(db, "a", "1").Message(), "Writes are blocked, possibly due to DropAll or Close");
  db.store.FailNextApply(core::Error::New("write failed"));
  EXPECT_EQ(Put(db, "b", "2").Message(), "write failed");
  // Both timestamps were used and marked done: a new reader does not wait for them.
  Txn reader(db.deps, false);
  EXPECT_EQ(reader.ReadTs(), 2u);
  EXPECT_TRUE(ErrOf(reader.Get("a")).Is(ErrKeyNotFound));
  EXPECT_TRUE(ErrOf(reader.Get("b")).Is(ErrKeyNotFound));
  EXPECT_TRUE(Put(db, "c", "3").ok());
  EXPECT_EQ(Read(db, "c"), "3");
}

// Commits 1 and 2 are held open by hand to show what a new reader waits for. The writers use a
// copy of deps with the gated sink, the readers use db.deps, and both share one oracle.
TEST(TxnTest, AReaderWaitsForEveryCommitBelowItsTimestamp) {
  // A sink whose requests are held until their gate opens; it marks a commit done when its
  // request is released, as the write queue does once a batch is written.
  struct GateSink final : WriteSink {
    struct Req final : WriteRequest {
      std::latch gate{1};
      std::function<void(uint64_t)> done;
      uint64_t ts = 0;
      // Marks the commit done before opening the gate, so a committer that returns from Wait finds
      // its timestamp already done.
      void Release() {
        done(ts);
        gate.count_down();
      }
      core::Error Wait() override {
        gate.wait();
        return {};
      }
    };
    std::function<void(uint64_t)> done;
    // The handles point straight into this container; a deque keeps its elements in place while
    // emplace_back adds more.
    std::deque<Req> reqs;
    core::Result<RequestHandle> sendToWriteCh(std::vector<Entry>, uint64_t ts) override {
      Req& r = reqs.emplace_back();
      r.done = done;
      r.ts = ts;
      return RequestHandle(&r);
    }
  };
  TestDB db;
  GateSink sink;
  sink.done = [&](uint64_t ts) { db.orc->doneCommit(ts); };
  txnDeps deps = db.deps;
  deps.sink = &sink;
  std::promise<core::Error> first, second;
  // Neither transaction reads k, so both writes go through without a conflict. CommitWith returns
  // without waiting for the gate, and each Txn goes out of scope while its request is still held.
  for (auto* p : {&first, &second}) {
    Txn txn(deps, true);
    ASSERT_TRUE(txn.Set("k", "v").ok());
    txn.CommitWith([p](core::Error err) { p->set_value(err); });
  }
  ASSERT_EQ(sink.reqs.size(), 2u);
  // Timestamps 1 and 2 are assigned, neither written: they are not in a new snapshot, and a
  // reader does not wait for them.
  EXPECT_EQ(Txn(db.deps, false).ReadTs(), 0u);
  // 2 is written before 1 (its committer may return): a reader takes 2 and waits for 1.
  sink.reqs[1].Release();
  EXPECT_TRUE(second.get_future().get().ok());
  // The constructor is what blocks, so it runs on another thread; this one still has to release
  // commit 1.
  auto reader = std::async(std::launch::async, [&] { return Txn(db.deps, false).ReadTs(); });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  sink.reqs[0].Release();
  EXPECT_EQ(reader.get(), 2u);
  EXPECT_TRUE(first.get_future().get().ok());
}

// Four outcomes, one per transaction: committed, conflict, nothing to write, already discarded.
// The callback runs for each of them, also when no request was queued.
TEST(TxnTest, CommitWithReportsTheOutcomeToItsCallback) {
  TestDB db;
  struct Outcome {
    std::promise<core::Error> p;
    // The function captures this, so the Outcome has to live until its callback has run; the test
    // waits on all four futures before leaving.
    std::function<void(core::Error)> cb() {
      return [this](core::Error e) { p.set_value(e); };
    }
  } ok, conflict, empty, discarded;
  Txn t1(db.deps, true), t2(db.deps, true), t3(db.deps, true), t4(db.deps, true);
  ASSERT_TRUE(t4.Set("x", "1").ok());
  t4.Discard();
  t4.CommitWith(discarded.cb());
  (void)t1.Get("k");
  (void)t2.Get("k");
  ASSERT_TRUE(t1.Set("k", "1").ok());
  ASSERT_TRUE(t2.Set("k", "2").ok());
  t1.CommitWith(ok.cb());
  t2.CommitWith(conflict.cb());
  t3.CommitWith(empty.cb());
  EXPECT_TRUE(ok.p.get_future().get().ok());
  EXPECT_TRUE(conflict.p.get_future().get().Is(ErrConflict));
  EXPECT_TRUE(empty.p.get_future().get().ok());
  EXPECT_TRUE(discarded.p.get_future().get().Is(ErrCommitDiscardedTxn));
  EXPECT_EQ(Read(db, "k"), "1");
}

TEST(TxnTest, UpdateWritesOnlyWhenItsFunctionSucceeds) {
  TestDB db;
  const core::Error mine = core::Error::New("mine");
  EXPECT_EQ(Update(db.deps,
                   [&](Txn& txn) {
                     EXPECT_TRUE(txn.Set("k", "v").ok());
                     return mine;
                   }),
            mine);
  EXPECT_EQ(Read(db, "k"), "error: Key not found");
  EXPECT_TRUE(View(db.deps, [](Txn& txn) { return txn.Set("k", "v"); }).Is(ErrReadOnlyTxn));
  bool closed = true;
  // From here both wrappers must refuse before calling their function, which would have returned
  // success.
  db.deps.isClosed = [&] { return closed; };
  EXPECT_EQ(View(db.deps, [](Txn&) { return core::Error(); }).Message(), "DB Closed");
  EXPECT_TRUE(Update(db.deps, [](Txn&) { return core::Error(); }).Is(ErrDBClosed));
}

// In managed mode the caller picks the read and commit timestamps. Commit is refused but leaves
// the transaction open, so CommitAt(10) can still finish it.
TEST(TxnTest, ManagedTransactionsTakeTheCallersTimestamps) {
  Options opt = TestDB::TestOptions();
  opt.managedTxns = true;
  TestDB db(opt);
  auto txn = Txn::NewAt(db.deps, 5, true);
  ASSERT_TRUE(txn->Set("k", "v").ok());
  EXPECT_EQ(txn->Commit().Message(), "CommitTs cannot be zero. Please use commitAt instead");
  EXPECT_TRUE(txn->CommitAt(10).ok());
  EXPECT_EQ(ParseTs(db.store.Batches().at(0).at(0).Key), 10u);
  // Conflict entries stay until the caller's discard timestamp passes them.
  EXPECT_EQ(db.orc->committedTxnCount(), 1u);
  // A conflict entry goes once the discard timestamp reaches its commit timestamp: 9 keeps the
  // entry of commit 10, 10 removes it.
  db.orc->setDiscardTs(9);
  EXPECT_EQ(db.orc->committedTxnCount(), 1u);
  db.orc->setDiscardTs(10);
  EXPECT_EQ(db.orc->committedTxnCount(), 0u);
  EXPECT_EQ(db.orc->discardAtOrBelow(), 10u);
  // A snapshot includes its own timestamp: 9 misses the commit at 10, and 10 sees it.
  auto before = Txn::NewAt(db.deps, 9, false);
  EXPECT_TRUE(ErrOf(before->Get("k")).Is(ErrKeyNotFound));
  EXPECT_EQ(Txn::NewAt(db.deps, 10, false)->Get("k")->ValueCopy().value(), "v");
  EXPECT_TRUE(View(db.deps, [](Txn& t) {
                auto item = t.Get("k");
                return item ? core::Error() : item.error();
              }).ok());
}

TEST(TxnDeathTest, ProgrammingErrorsStopTheProcess) {
  // Each statement builds its TestDB, with its worker thread, inside the child process. The
  // threadsafe style starts that child by running the test binary again instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The count is raised with no iterator to lower it, which Discard takes as an iterator left
  // open.
  EXPECT_DEATH(
      {
        TestDB db;
        Txn txn(db.deps, true);
        txn.incrIterators();
        txn.Discard();
      },
      "Unclosed iterator at time of Txn.Discard.");
  EXPECT_DEATH(
      {
        Options opt = TestDB::TestOptions();
        opt.managedTxns = true;
        TestDB db(opt);
        (void)Update(db.deps, [](Txn&) { return core::Error(); });
      },
      "Update can only be used with managedDB=false.");
  EXPECT_DEATH(
      {
        Options opt = TestDB::TestOptions();
        opt.managedTxns = true;
        TestDB db(opt);
        (void)db.orc->readTs();
      },
      "ReadTs should not be retrieved for managed DB");
}

// Six threads write 200 distinct keys each, so no commit can conflict and all 1200 must succeed,
// leaving nextTs at 1201. OutOfOrderBatches stays 0 only if batches are queued in the order their
// timestamps were taken; with a gap between the two steps, commit 8 could be queued before commit
// 7.
TEST(TxnTest, ConcurrentCommitsReachTheStoreInTimestampOrder) {
  TestDB db;
  constexpr int kThreads = 6, kPerThread = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        // Even rounds use the waiting commit through Update, odd ones the callback form, so both
        // paths compete for the queue.
        if (i % 2 == 0) {
          if (!Put(db, key, "v").ok()) failures++;
        } else {
          Txn txn(db.deps, true);
          if (!txn.Set(key, "v").ok()) failures++;
          std::promise<core::Error> done;
          txn.CommitWith([&](core::Error e) { done.set_value(e); });
          if (!done.get_future().get().ok()) failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db.store.Batches().size(), size_t(kThreads * kPerThread));
  EXPECT_EQ(db.store.OutOfOrderBatches(), 0);
  EXPECT_EQ(db.orc->nextTs(), uint64_t(kThreads * kPerThread + 1));
}

// The snapshot of old at 0 lies below commits 1 to 5, which could still conflict with it, so their
// entries must stay. After it is discarded, the commit of x at 6 clears them and leaves only its
// own entry.
TEST(TxnTest, CommittedTransactionsAreForgottenOnceNoReaderNeedsThem) {
  TestDB db;
  Txn old(db.deps, true);  // holds read timestamp 0
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Put(db, "k" + std::to_string(i), "v").ok());
  EXPECT_GE(db.orc->committedTxnCount(), 5u);
  old.Discard();
  Txn(db.deps, false).Discard();  // a reader at 5, done
  // Cleanup runs at the next commit once the read mark has moved past the old reader.
  ASSERT_TRUE(db.orc->readMark().WaitForMark(core::Context::Background(), 5).ok());
  ASSERT_TRUE(Put(db, "x", "v").ok());
  EXPECT_EQ(db.orc->committedTxnCount(), 1u);
}

}  // namespace
}  // namespace ketradb
