// Transaction iterators over the in-memory test store: versions and deletion markers at a read
// timestamp, AllVersions, pending writes, prefixes in both directions, expiry, engine keys,
// SinceTs, key iterators, read recording and the open-iterator rule at Discard.
#include "ketradb/txn_iterator.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ketradb/base/keys.h"
#include "ketradb/base/meta.h"
#include "ketradb/logger.h"
#include "ketradb/txn.h"
#include "ketradb/txn_errors.h"
#include "ketradb/txn_testkit.h"

namespace ketradb {
namespace {

using testkit::TestDB;

// "key@version=value" per item ("key@version(deleted)" for deletion markers).
using Seen = std::vector<std::string>;

Seen Collect(TxnIterator& it, std::string_view seek = {}) {
  Seen out;
  for (it.Seek(seek); it.Valid(); it.Next()) {
    const Item& item = it.Item();
    std::string s = std::string(item.Key()) + "@" + std::to_string(item.Version());
    if (item.meta() & kMetaDeleted) {
      s += "(deleted)";
    } else {
      s += "=" + item.ValueCopy().value();
    }
    out.push_back(std::move(s));
  }
  EXPECT_FALSE(it.Err()) << it.Err().Message();
  return out;
}

Seen Scan(Txn& txn, IteratorOptions opt, std::string_view seek = {}) {
  auto it = txn.NewIterator(std::move(opt));
  Seen out = Collect(*it, seek);
  it->Close();
  return out;
}

IteratorOptions Opts(bool reverse, std::string prefix = {}, bool allVersions = false) {
  IteratorOptions o;
  o.Reverse = reverse;
  o.Prefix = std::move(prefix);
  o.AllVersions = allVersions;
  return o;
}

Seen Reversed(Seen s) { return Seen(s.rbegin(), s.rend()); }

// A managed test database, so that tests choose the versions.
struct ManagedDB : TestDB {
  ManagedDB() : TestDB(Managed()) {}
  static Options Managed() {
    Options o = TestOptions();
    o.managedTxns = true;
    return o;
  }
  void Write(uint64_t ts, std::string_view key, std::optional<std::string_view> value) {
    auto txn = Txn::NewAt(deps, ts - 1, true);
    ASSERT_FALSE(value ? txn->Set(key, *value) : txn->Delete(key));
    ASSERT_FALSE(txn->CommitAt(ts));
  }
};

TEST(TxnIteratorTest, VersionsAndDeletionMarkersAtAReadTimestamp) {
  ManagedDB db;
  db.Write(3, "k", "three");
  db.Write(7, "k", "seven");
  db.Write(9, "k", std::nullopt);
  db.Write(4, "j", "jay");
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "forward");
    auto at = [&](uint64_t ts) { return Txn::NewAt(db.deps, ts, false); };
    auto want = [&](Seen s) { return reverse ? Reversed(s) : s; };
    EXPECT_EQ(Scan(*at(8), Opts(reverse)), want({"j@4=jay", "k@7=seven"}));
    EXPECT_EQ(Scan(*at(9), Opts(reverse)), want({"j@4=jay"}));
    EXPECT_EQ(Scan(*at(100), Opts(reverse)), want({"j@4=jay"}));
    EXPECT_EQ(Scan(*at(5), Opts(reverse)), want({"j@4=jay", "k@3=three"}));
    EXPECT_EQ(Scan(*at(2), Opts(reverse)), Seen{});
    EXPECT_EQ(Scan(*at(9), Opts(reverse, "", true)),
              want({"j@4=jay", "k@9(deleted)", "k@7=seven", "k@3=three"}));
    // A key iterator: every version of one key, newest first.
    auto txn = at(9);
    auto it = txn->NewKeyIterator("k");
    EXPECT_EQ(Collect(*it), Seen({"k@9(deleted)", "k@7=seven", "k@3=three"}));
    it->Close();
    // SinceTs: only versions above it.
    IteratorOptions since = Opts(reverse, "", true);
    since.SinceTs = 4;
    EXPECT_EQ(Scan(*at(9), since), want({"k@9(deleted)", "k@7=seven"}));
  }
}

TEST(TxnIteratorTest, PendingWritesShadowStoredVersionsAtTheReadTimestamp) {
  TestDB db;
  for (auto [k, v] : {std::pair{"a", "1"}, {"b", "2"}, {"c", "3"}}) {
    Txn t(db.deps, true);
    ASSERT_FALSE(t.Set(k, v));
    ASSERT_FALSE(t.Commit());
  }
  Txn txn(db.deps, true);
  const std::string ts = std::to_string(txn.ReadTs());
  ASSERT_FALSE(txn.Set("b", "two"));
  ASSERT_FALSE(txn.Delete("c"));
  ASSERT_FALSE(txn.Set("d", "4"));
  // The pending source is a copy: writes after the iterator was made stay out of it.
  auto it = txn.NewIterator();
  ASSERT_FALSE(txn.Set("e", "5"));
  const Seen want = {"a@1=1", "b@" + ts + "=two", "d@" + ts + "=4"};
  EXPECT_EQ(Collect(*it), want);
  it->Close();
  EXPECT_EQ(Scan(txn, Opts(true)),
            Seen({"e@" + ts + "=5", "d@" + ts + "=4", "b@" + ts + "=two", "a@1=1"}));
  // Seek lands on the first key at or after (reverse: at or before) the given one.
  EXPECT_EQ(Scan(txn, Opts(false), "b")[0], "b@" + ts + "=two");
  EXPECT_EQ(Scan(txn, Opts(true), "c")[0], "b@" + ts + "=two");
  EXPECT_EQ(Scan(txn, Opts(true), "bb")[0], "b@" + ts + "=two");
  EXPECT_EQ(Scan(txn, Opts(false), "bb")[0], "d@" + ts + "=4");
}

TEST(TxnIteratorTest, PrefixesInBothDirections) {
  TestDB db;
  const std::vector<std::string> keys = {"a",  "ab",    "abc",  "abd",      "abz\xff",
                                         "ac", "b\xff", "\xff", "\xff\xff", "\xff\xff\x01"};
  {
    Txn t(db.deps, true);
    for (const auto& k : keys) ASSERT_FALSE(t.Set(k, "v"));
    ASSERT_FALSE(t.Commit());
  }
  struct Case {
    std::string prefix;
    Seen want;  // forward
  };
  const std::vector<Case> cases = {
      {"ab", {"ab@1=v", "abc@1=v", "abd@1=v", "abz\xff@1=v"}},
      {"abz", {"abz\xff@1=v"}},
      {"abc", {"abc@1=v"}},
      {"aa", {}},
      {"b", {"b\xff@1=v"}},
      {"\xff", {"\xff@1=v", "\xff\xff@1=v", "\xff\xff\x01@1=v"}},
      {"\xff\xff", {"\xff\xff@1=v", "\xff\xff\x01@1=v"}},
      {"",
       {"a@1=v", "ab@1=v", "abc@1=v", "abd@1=v", "abz\xff@1=v", "ac@1=v", "b\xff@1=v", "\xff@1=v",
        "\xff\xff@1=v", "\xff\xff\x01@1=v"}},
  };
  Txn txn(db.deps, false);
  for (const Case& c : cases) {
    SCOPED_TRACE("prefix " + c.prefix);
    EXPECT_EQ(Scan(txn, Opts(false, c.prefix)), c.want);
    EXPECT_EQ(Scan(txn, Opts(true, c.prefix)), Reversed(c.want));
    // Without the option, ValidForPrefix gives the same answer after a Seek to the prefix.
    auto it = txn.NewIterator();
    Seen got;
    for (it->Seek(c.prefix); it->ValidForPrefix(c.prefix); it->Next()) {
      got.push_back(std::string(it->Item().Key()) + "@1=v");
    }
    it->Close();
    EXPECT_EQ(got, c.want);
  }
  // With a prefix, Seek stays inside it.
  struct SeekCase {
    bool reverse;
    std::string seek;
    Seen want;
  };
  const std::vector<SeekCase> seeks = {
      {false, "aa", cases[0].want},                // before: from the first
      {false, "abd", {"abd@1=v", "abz\xff@1=v"}},  // inside
      {false, "ac", {}},                           // beyond
      {true, "b", Reversed(cases[0].want)},        // after: from the last
      {true, "abc\xff", {"abc@1=v", "ab@1=v"}},    // inside
      {true, "aa", {}},                            // beyond
  };
  for (const SeekCase& c : seeks) {
    EXPECT_EQ(Scan(txn, Opts(c.reverse, "ab"), c.seek), c.want) << c.seek << " " << c.reverse;
  }
  // Small prefetch batches give the same answers.
  for (int size : {0, 1, 2, 3}) {
    IteratorOptions o = Opts(false, "ab");
    o.PrefetchSize = size;
    o.PrefetchValues = size % 2 == 0;
    EXPECT_EQ(Scan(txn, o), cases[0].want) << size;
  }
}

TEST(TxnIteratorTest, ExpiredValuesAndEngineKeysAreHidden) {
  TestDB db;
  Txn t(db.deps, true);
  Entry e;
  e.Key = "old";
  e.Value = "x";
  e.ExpiresAt = db.now.load();
  ASSERT_FALSE(t.SetEntry(e));
  e.Key = "young";
  e.ExpiresAt = db.now.load() + 1;
  ASSERT_FALSE(t.SetEntry(e));
  ASSERT_FALSE(t.Commit());
  // An engine key, as the engine itself writes it.
  Entry internal;
  internal.Key = KeyWithTs("!ketrdb!banned", 1);
  internal.Value = "n";
  auto req = db.store.sendToWriteCh({internal}, 0);
  ASSERT_TRUE(req.has_value());
  ASSERT_FALSE(req->Wait());

  Txn r(db.deps, false);
  EXPECT_EQ(Scan(r, Opts(false)), Seen({"young@1=x"}));
  EXPECT_EQ(Scan(r, Opts(true)), Seen({"young@1=x"}));
  IteratorOptions all = Opts(false, "", true);
  EXPECT_EQ(Scan(r, all), Seen({"old@1=x", "young@1=x"}));
  all.InternalAccess = true;
  EXPECT_EQ(Scan(r, all), Seen({"!ketrdb!banned@1=n", "old@1=x", "young@1=x"}));
  db.now += 1;
  EXPECT_EQ(Scan(r, Opts(false)), Seen{});
}

// Items and Seek keys count as reads: a commit after another transaction wrote one conflicts.
TEST(TxnIteratorTest, IteratedKeysAreReadsForConflicts) {
  TestDB db;
  {
    Txn t(db.deps, true);
    ASSERT_FALSE(t.Set("a", "1"));
    ASSERT_FALSE(t.Set("b", "1"));
    ASSERT_FALSE(t.Commit());
  }
  struct Case {
    const char* name;
    void (*read)(TxnIterator&);
    const char* conflicting;  // the key whose concurrent write must conflict
  };
  const Case cases[] = {
      {"item", [](TxnIterator& it) { (void)(it.Rewind(), it.Item()); }, "a"},
      {"seek", [](TxnIterator& it) { it.Seek("zz"); }, "zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Txn reader(db.deps, true);
    auto it = reader.NewIterator();
    c.read(*it);
    it->Close();
    ASSERT_FALSE(reader.Set("out", "1"));
    Txn writer(db.deps, true);
    ASSERT_FALSE(writer.Set(c.conflicting, "2"));
    ASSERT_FALSE(writer.Commit());
    EXPECT_TRUE(reader.Commit().Is(ErrConflict));
  }
  // Only what was taken counts: a key walked past without Item() does not conflict.
  Txn reader(db.deps, true);
  auto it = reader.NewIterator();
  it->Rewind();
  it->Close();
  ASSERT_FALSE(reader.Set("out", "1"));
  Txn writer(db.deps, true);
  ASSERT_FALSE(writer.Set("b", "3"));
  ASSERT_FALSE(writer.Commit());
  EXPECT_FALSE(reader.Commit());
}

// A value that cannot be read from the value log is an error for the reader (never an empty
// value), and the failure is logged with every stored version of the key.
TEST(TxnIteratorTest, AFailedValueLogReadIsAnErrorAndIsLogged) {
  struct Capture final : Logger {
    void Log(LogLevel, std::string_view m) override {
      std::lock_guard lock(mu);
      lines.emplace_back(m);
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto logger = std::make_shared<Capture>();
  Options opt = TestDB::TestOptions();
  opt.Logger = logger;
  TestDB db(opt);
  const core::Error gone = core::Error::New("file with ID: 9 not found");
  db.deps.readValue = [&](std::string_view, const std::function<core::Error(std::string_view)>&) {
    return gone;
  };
  // Two versions of a key whose newest value lives in the value log.
  Entry older;
  older.Key = KeyWithTs("k", 1);
  older.Value = "inline";
  Entry newer;
  newer.Key = KeyWithTs("k", 2);
  newer.meta = kMetaValuePointer;
  newer.Value = std::string(12, '\0');
  for (Entry* e : {&older, &newer}) {
    auto req = db.store.sendToWriteCh({*e}, 0);
    ASSERT_TRUE(req.has_value());
    ASSERT_FALSE(req->Wait());
  }
  db.orc.emplace(db.opt);  // a reader at version 2
  db.orc->initAt(2);
  db.deps.orc = &*db.orc;
  Txn txn(db.deps, false);
  auto item = txn.Get("k");
  ASSERT_TRUE(item.has_value());
  bool called = false;
  core::Error err = item->Value([&](std::string_view) {
    called = true;
    return core::Error();
  });
  EXPECT_TRUE(err.Is(gone)) << err.Message();
  EXPECT_FALSE(called);
  // Prefetching iterators keep the error for the item.
  for (bool prefetch : {true, false}) {
    IteratorOptions o;
    o.PrefetchValues = prefetch;
    auto it = txn.NewIterator(o);
    it->Rewind();
    ASSERT_TRUE(it->Valid());
    EXPECT_TRUE(it->Item().ValueCopy().error().Is(gone));
    it->Close();
  }
  std::lock_guard lock(logger->mu);
  ASSERT_GE(logger->lines.size(), 3u);
  EXPECT_EQ(logger->lines[0],
            "Unable to read: Key: \"k\", Version : 2, meta: 2, userMeta: 0 Error: file with ID: 9 "
            "not found");
  EXPECT_EQ(logger->lines[1],
            "Key: \"k\", Version : 2, meta: 2, userMeta: 0 valuePointer: {Fid:0 Len:0 Offset:0}");
  EXPECT_EQ(logger->lines[2],
            "Key: \"k\", Version : 1, meta: 0, userMeta: 0 valuePointer: {Fid:0 Len:0 Offset:0}");
}

TEST(TxnIteratorTest, AClosedDatabaseGivesAnEmptyIteratorWithItsError) {
  TestDB db;
  bool closed = false;
  db.deps.isClosed = [&] { return closed; };
  Txn txn(db.deps, false);
  closed = true;
  auto it = txn.NewIterator();
  it->Rewind();
  EXPECT_FALSE(it->Valid());
  EXPECT_EQ(it->Err().Message(), "DB Closed");
  it->Close();
  it->Close();
  txn.Discard();  // the iterator no longer counts
}

TEST(TxnIteratorDeathTest, ProgrammingErrorsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TestDB db;
        Txn txn(db.deps, false);
        auto it = txn.NewIterator();
        txn.Discard();
      },
      "Unclosed iterator at time of Txn.Discard.");
  EXPECT_DEATH(
      {
        TestDB db;
        Txn txn(db.deps, false);
        IteratorOptions o;
        o.Prefix = "p";
        (void)txn.NewKeyIterator("k", o);
      },
      "opt.Prefix should be nil for NewKeyIterator.");
  EXPECT_DEATH(
      {
        TestDB db;
        Txn txn(db.deps, false);
        txn.Discard();
        (void)txn.NewIterator();
      },
      "This transaction has been discarded. Create a new one");
}

}  // namespace
}  // namespace ketradb
