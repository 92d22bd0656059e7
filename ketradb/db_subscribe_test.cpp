// Subscriptions and banned namespaces through the database handle.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "ketradb/db.h"
#include "ketradb/db_impl.h"
#include "ketradb/publisher.h"
#include "ketradb/table/test_util.h"
#include "ketradb/txn_errors.h"

namespace ketradb {
namespace {

using table::testing::TempDir;
// A guard so that a fault fails the test instead of hanging it; never reached when it works.
constexpr auto kGuard = std::chrono::seconds(60);

// What one subscriber received, with a way to wait for it.
class Collector {
 public:
  SubscribeCallback Callback(core::Error failWith = {}) {
    return [this, failWith](KVList& list) -> core::Error {
      std::lock_guard lock(mu_);
      lists_.push_back(list);
      for (KV& kv : list.Kv) kvs_.push_back(std::move(kv));
      cv_.notify_all();
      return failWith;
    };
  }
  // Waits until at least n writes arrived; false at the guard.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return kvs_.size() >= n; });
  }
  std::vector<KV> KVs() {
    std::lock_guard lock(mu_);
    return kvs_;
  }
  std::vector<KVList> Lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }
  std::vector<std::string> Keys() {
    std::vector<std::string> out;
    for (const KV& kv : KVs()) out.push_back(kv.Key);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<KVList> lists_;
  std::vector<KV> kvs_;
};

// One Subscribe call on a thread of its own.
class Subscription {
 public:
  Subscription(DB& db, std::vector<Match> matches, core::Error failWith = {})
      : ctx_(core::WithCancel(core::Context::Background())) {
    thread_ = std::thread([this, &db, matches, failWith] {
      result_ = db.Subscribe(ctx_.ctx(), collector.Callback(failWith), matches);
    });
  }
  ~Subscription() {
    Cancel();
    (void)Join();
  }
  void Cancel() { ctx_.Cancel(); }
  core::Error Join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  Collector collector;

 private:
  core::ScopedContext ctx_;
  core::Error result_;
  std::thread thread_;
};

class SubscribeTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenDB(); }
  void OpenDB(int namespaceOffset = -1) {
    Options o = DefaultOptions(dir_.path()).WithLogger(nullptr);
    o.MemTableSize = 1 << 16;
    o.ValueThreshold = 64;
    o.ValueLogFileSize = 1 << 20;
    o.NamespaceOffset = namespaceOffset;
    auto db = DB::Open(o);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
  }
  publisher& Pub() { return *dynamic_cast<DBImpl&>(*db_).pub(); }
  core::Error Put(const std::string& k, const std::string& v) {
    return db_->Update([&](Txn& t) { return t.Set(k, v); });
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(SubscribeTest, NoSubscriberQueuesNothing) {
  for (int i = 0; i < 20; i++) ASSERT_FALSE(Put("k" + std::to_string(i), "v"));
  EXPECT_EQ(Pub().batchesQueued(), 0u);
}

// Matching writes arrive with their fields, commits in commit order and one commit's writes in
// one list; other keys never arrive; a large value (kept in the value log) arrives whole; a
// deletion arrives marked. Cancelling the context ends the call with its error and unregisters.
TEST_F(SubscribeTest, DeliversMatchingWritesInCommitOrder) {
  Subscription sub(*db_, {{"user/", ""}});
  Pub().waitForSubscribers(1);
  const std::string big(1000, 'B');
  ASSERT_FALSE(db_->Update([&](Txn& t) -> core::Error {
    if (auto err = t.Set("user/2", "two")) return err;
    if (auto err = t.Set("other/1", "x")) return err;
    Entry e;
    e.Key = "user/1";
    e.Value = big;
    e.UserMeta = 0x5a;
    e.ExpiresAt = 4102444800;
    return t.SetEntry(e);
  }));
  ASSERT_FALSE(Put("other/2", "y"));
  ASSERT_FALSE(Put("user/3", "three"));
  ASSERT_FALSE(db_->Update([](Txn& t) { return t.Delete("user/2"); }));
  ASSERT_TRUE(sub.collector.WaitFor(4));

  const std::vector<KV> got = sub.collector.KVs();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(sub.collector.Keys(),
            (std::vector<std::string>{"user/1", "user/2", "user/3", "user/2"}));
  EXPECT_EQ(got[0].Value, big);
  EXPECT_EQ(got[0].Meta, 0x5a);
  EXPECT_EQ(got[0].ExpiresAt, 4102444800u);
  EXPECT_FALSE(got[0].Deleted);
  EXPECT_EQ(got[1].Value, "two");
  EXPECT_EQ(got[0].Version, got[1].Version) << "one commit, one version";
  EXPECT_LT(got[1].Version, got[2].Version);
  EXPECT_LT(got[2].Version, got[3].Version);
  EXPECT_TRUE(got[3].Deleted);
  EXPECT_EQ(got[3].Value, "");
  EXPECT_EQ(got[3].Version, db_->MaxVersion());
  // The first commit's two writes came in one list.
  const std::vector<KVList> lists = sub.collector.Lists();
  ASSERT_FALSE(lists.empty());
  ASSERT_GE(lists[0].Kv.size(), 2u);

  sub.Cancel();
  EXPECT_TRUE(sub.Join().Is(core::Canceled));
  EXPECT_EQ(Pub().numSubscribers(), 0u);
  const uint64_t queued = Pub().batchesQueued();
  ASSERT_FALSE(Put("user/4", "four"));
  EXPECT_EQ(Pub().batchesQueued(), queued) << "an ended subscription gets nothing";
  EXPECT_EQ(sub.collector.KVs().size(), 4u);
}

// Several subscribers with their own patterns each get exactly their matches; one that matches
// nothing gets nothing; closing the database ends every call without an error.
TEST_F(SubscribeTest, SeveralSubscribersAndCloseEndsThem) {
  Subscription a(*db_, {{"a", ""}});
  Subscription b(*db_, {{"?b", "0"}});
  Subscription both(*db_, {{"ac", ""}, {"x", ""}});
  Subscription none(*db_, {{"zzz", ""}});
  Pub().waitForSubscribers(4);
  ASSERT_FALSE(db_->Update([](Txn& t) -> core::Error {
    for (const char* k : {"ab", "bb", "ac", "xb", "aa"}) {
      if (auto err = t.Set(k, k)) return err;
    }
    return {};
  }));
  ASSERT_FALSE(Put("xy", "last"));
  ASSERT_TRUE(a.collector.WaitFor(3));
  ASSERT_TRUE(b.collector.WaitFor(3));
  ASSERT_TRUE(both.collector.WaitFor(3));
  EXPECT_EQ(a.collector.Keys(), (std::vector<std::string>{"aa", "ab", "ac"}));
  EXPECT_EQ(b.collector.Keys(), (std::vector<std::string>{"ab", "bb", "xb"}));
  EXPECT_EQ(both.collector.Keys(), (std::vector<std::string>{"ac", "xb", "xy"}))
      << "a key matching two of one subscriber's patterns comes once";

  ASSERT_FALSE(db_->Close());
  EXPECT_FALSE(a.Join());
  EXPECT_FALSE(b.Join());
  EXPECT_FALSE(both.Join());
  EXPECT_FALSE(none.Join());
  EXPECT_TRUE(none.collector.KVs().empty());
  Collector late;
  EXPECT_TRUE(
      db_->Subscribe(core::Context::Background(), late.Callback(), {{"a", ""}}).Is(ErrDBClosed));
}

// Writes committed just before Close still reach the subscriber before its call returns.
TEST_F(SubscribeTest, CloseDeliversWhatWasCommitted) {
  Subscription sub(*db_, {{"k", ""}});
  Pub().waitForSubscribers(1);
  constexpr int kWrites = 200;
  for (int i = 0; i < kWrites; i++) ASSERT_FALSE(Put("k" + std::to_string(i), "v"));
  ASSERT_FALSE(db_->Close());
  EXPECT_FALSE(sub.Join());
  EXPECT_EQ(sub.collector.KVs().size(), size_t(kWrites));
}

// Writers committing at once (their commits share write batches, and the publisher gathers
// several batches): every commit arrives exactly once, in version order.
TEST_F(SubscribeTest, ConcurrentCommitsArriveOnceInVersionOrder) {
  Subscription sub(*db_, {{"w", ""}});
  Pub().waitForSubscribers(1);
  constexpr int kWriters = 4, kEach = 250;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([this, w] {
      for (int i = 0; i < kEach; i++) {
        EXPECT_FALSE(Put("w" + std::to_string(w) + "/" + std::to_string(i), "v"));
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_TRUE(sub.collector.WaitFor(kWriters * kEach));
  const std::vector<KV> got = sub.collector.KVs();
  ASSERT_EQ(got.size(), size_t(kWriters * kEach));
  std::set<std::string> keys;
  for (size_t i = 0; i < got.size(); i++) {
    keys.insert(got[i].Key);
    if (i > 0) {
      EXPECT_LT(got[i - 1].Version, got[i].Version) << i;
    }
  }
  EXPECT_EQ(keys.size(), got.size());
}

TEST_F(SubscribeTest, EndsOnCallbackErrorAndRefusesBadCalls) {
  const core::Error stop = core::Error::New("enough");
  Subscription sub(*db_, {{"k", ""}}, stop);
  Pub().waitForSubscribers(1);
  ASSERT_FALSE(Put("k1", "v"));
  EXPECT_TRUE(sub.Join().Is(stop));
  EXPECT_EQ(Pub().numSubscribers(), 0u);

  Collector c;
  const core::Context bg = core::Context::Background();
  EXPECT_TRUE(db_->Subscribe(bg, nullptr, {{"k", ""}}).Is(ErrNilCallback));
  EXPECT_TRUE(db_->Subscribe(bg, c.Callback(), {}).Is(ErrNoMatches));
  core::Error bad = db_->Subscribe(bg, c.Callback(), {{"k", ""}, {"j", "1-2-3"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message(),
            "while creating a new subscriber err: while parsing ignore bytes: 1-2-3: Invalid "
            "range: 1-2-3");
  EXPECT_EQ(Pub().numSubscribers(), 0u);
  // A context already past its deadline ends the call at once.
  core::ScopedContext expired(core::WithTimeout(bg, std::chrono::nanoseconds(0)));
  EXPECT_TRUE(db_->Subscribe(expired.ctx(), c.Callback(), {{"k", ""}}).Is(core::DeadlineExceeded));
  EXPECT_EQ(Pub().numSubscribers(), 0u);
}

// The namespace is the 8 big-endian bytes at offset 2.
std::string NsKey(uint64_t ns, const std::string& tail) {
  std::string k = "t/";
  for (int s = 56; s >= 0; s -= 8) k.push_back(char((ns >> s) & 0xff));
  return k + tail;
}

TEST_F(SubscribeTest, BanNamespaceNeedsNamespaceMode) {
  EXPECT_TRUE(db_->BanNamespace(7).Is(ErrNamespaceMode));
}

// A banned namespace is refused on writes and reads and skipped by iterators, other namespaces
// are untouched, the engine's record of the ban is never delivered to subscribers, and the ban
// holds after a reopen; with namespaces off the same keys are plain keys again.
TEST_F(SubscribeTest, BannedNamespaceRefusedEverywhereAndKept) {
  ASSERT_FALSE(db_->Close());
  db_.reset();
  OpenDB(/*namespaceOffset=*/2);
  for (uint64_t ns : {7u, 8u}) {
    ASSERT_FALSE(Put(NsKey(ns, "a"), "va"));
    ASSERT_FALSE(Put(NsKey(ns, "b"), "vb"));
  }
  Subscription all(*db_, {{"", ""}});
  Pub().waitForSubscribers(1);
  ASSERT_FALSE(db_->BanNamespace(7));
  ASSERT_FALSE(db_->BanNamespace(7)) << "banning again is no error";
  ASSERT_FALSE(Put(NsKey(8, "c"), "vc"));
  ASSERT_TRUE(all.collector.WaitFor(1));

  auto check = [&](bool banned) {
    SCOPED_TRACE(banned ? "banned" : "not banned");
    const core::Error setErr = Put(NsKey(7, "z"), "v");
    EXPECT_EQ(setErr.Is(ErrBannedKey), banned) << setErr.Message();
    EXPECT_EQ(Put(NsKey(7, ""), "v").Is(ErrBannedKey), banned)
        << "a key ending with the namespace field";
    EXPECT_FALSE(Put(std::string("t/\0\0", 4), "v")) << "a key too short to hold a namespace";
    ASSERT_FALSE(db_->View([&](Txn& t) -> core::Error {
      auto got = t.Get(NsKey(7, "a"));
      EXPECT_EQ(!got.has_value() && got.error().Is(ErrBannedKey), banned);
      EXPECT_TRUE(t.Get(NsKey(8, "a")).has_value());
      std::vector<std::string> keys;
      auto it = t.NewIterator();
      for (it->Seek("t/"); it->ValidForPrefix("t/"); it->Next()) {
        keys.push_back(std::string(it->Item().Key()));
      }
      EXPECT_FALSE(it->Err());
      it->Close();
      size_t ns7 = 0;
      for (const std::string& k : keys) ns7 += k.rfind(NsKey(7, ""), 0) == 0;
      EXPECT_EQ(ns7 == 0, banned) << keys.size() << " keys";
      EXPECT_GE(keys.size(), 3u);
      return {};
    }));
  };
  // Commits arrive in order: the ban's record, committed first, would have come first.
  EXPECT_EQ(all.collector.Keys(), (std::vector<std::string>{NsKey(8, "c")}))
      << "the ban's own record is not a user's write";
  check(true);

  ASSERT_FALSE(db_->Close());
  EXPECT_FALSE(all.Join());
  db_.reset();
  OpenDB(2);
  check(true);
  ASSERT_FALSE(db_->Close());
  db_.reset();
  OpenDB(-1);
  check(false);
}

// A ban as the very first write of a database is kept too (it is then the newest version).
TEST_F(SubscribeTest, BanAsFirstWriteSurvivesReopen) {
  ASSERT_FALSE(db_->Close());
  db_.reset();
  OpenDB(2);
  ASSERT_FALSE(db_->BanNamespace(42));
  ASSERT_TRUE(Put(NsKey(42, "x"), "v").Is(ErrBannedKey));
  ASSERT_FALSE(db_->Close());
  db_.reset();
  OpenDB(2);
  EXPECT_TRUE(Put(NsKey(42, "x"), "v").Is(ErrBannedKey));
  EXPECT_FALSE(Put(NsKey(43, "x"), "v"));
}

}  // namespace
}  // namespace ketradb
