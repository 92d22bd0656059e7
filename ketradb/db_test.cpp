#include "ketradb/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ketradb/table/test_util.h"
#include "ketradb/txn_errors.h"

namespace ketradb {
namespace {

namespace stdfs = std::filesystem;
using table::testing::TempDir;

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
  auto second = DB::Open(Opts());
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

}  // namespace
}  // namespace ketradb
