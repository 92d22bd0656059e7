// Iterators and reads over a real database on disk: memtables, level-0 tables and value-log
// values merged into one answer, in both directions, with prefixes, versions and reopening.
// Written as a user of the engine writes: through the public header only.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ketradb/db.h"
#include "ketradb/table/test_util.h"

namespace ketradb {
namespace {

namespace stdfs = std::filesystem;
using table::testing::TempDir;

class DBIteratorTest : public ::testing::Test {
 protected:
  Options Opts() const {
    Options o = DefaultOptions(dir_.path()).WithLogger(nullptr);
    o.MemTableSize = 1 << 16;  // flushes into level-0 tables during the test
    o.ValueThreshold = 256;    // longer values go to the value log
    o.ValueLogFileSize = 1 << 20;
    o.NumCompactors = 0;
    return o;
  }
  int TableFiles() const {
    int n = 0;
    for (const auto& e : stdfs::directory_iterator(dir_.path())) {
      n += e.path().extension() == ".sst";
    }
    return n;
  }
  // The committed state as a map, with values as the iterator loads them.
  static std::map<std::string, std::string> ScanAll(DB& db, IteratorOptions opt) {
    std::map<std::string, std::string> out;
    std::vector<std::string> order;
    EXPECT_FALSE(db.View([&](Txn& txn) -> core::Error {
      auto it = txn.NewIterator(opt);
      for (it->Rewind(); it->Valid(); it->Next()) {
        const Item& item = it->Item();
        auto v = item.ValueCopy();
        if (!v) return v.error();
        out[std::string(item.Key())] = *v;
        order.emplace_back(item.Key());
      }
      core::Error err = it->Err();
      it->Close();
      return err;
    }));
    std::vector<std::string> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    if (opt.Reverse) std::reverse(sorted.begin(), sorted.end());
    EXPECT_EQ(order, sorted);
    EXPECT_EQ(order.size(), out.size()) << "a key appeared twice";
    return out;
  }
  TempDir dir_;
};

TEST_F(DBIteratorTest, MemtablesTablesAndValueLogGiveOneOrderedAnswer) {
  std::map<std::string, std::string> model;
  std::mt19937_64 rng(7);
  {
    auto db = DB::Open(Opts());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    for (int round = 0; round < 60; round++) {
      ASSERT_FALSE((*db)->Update([&](Txn& txn) -> core::Error {
        for (int i = 0; i < 20; i++) {
          const std::string key = "k" + std::to_string(rng() % 500);
          if (rng() % 5 == 0) {
            model.erase(key);
            if (auto err = txn.Delete(key)) return err;
            continue;
          }
          const size_t len = rng() % 3 == 0 ? 300 + rng() % 700 : 1 + rng() % 40;
          std::string v(len, char('a' + rng() % 26));
          v += std::to_string(round);
          model[key] = v;
          if (auto err = txn.Set(key, v)) return err;
        }
        return core::Error();
      }));
    }
    for (bool reverse : {false, true}) {
      IteratorOptions o;
      o.Reverse = reverse;
      EXPECT_EQ(ScanAll(**db, o), model);
      o.PrefetchValues = false;
      EXPECT_EQ(ScanAll(**db, o), model);
      o.Prefix = "k1";
      std::map<std::string, std::string> want;
      for (const auto& [k, v] : model) {
        if (k.starts_with("k1")) want[k] = v;
      }
      EXPECT_EQ(ScanAll(**db, o), want);
    }
    ASSERT_FALSE((*db)->Close());
  }
  // After reopening everything is in tables and the value log; new writes in the memtable
  // shadow and delete some of it.
  EXPECT_GT(TableFiles(), 0);
  auto db = DB::Open(Opts());
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_EQ(ScanAll(**db, IteratorOptions{}), model);
  ASSERT_FALSE((*db)->Update([&](Txn& txn) -> core::Error {
    for (int i = 0; i < 500; i += 7) {
      const std::string key = "k" + std::to_string(i);
      core::Error err = i % 2 ? txn.Delete(key) : txn.Set(key, "new" + key);
      if (err) return err;
      if (i % 2) {
        model.erase(key);
      } else {
        model[key] = "new" + key;
      }
    }
    return core::Error();
  }));
  EXPECT_EQ(ScanAll(**db, IteratorOptions{}), model);
  IteratorOptions rev;
  rev.Reverse = true;
  EXPECT_EQ(ScanAll(**db, rev), model);
}

TEST_F(DBIteratorTest, KeyIteratorAndSinceTsAcrossTablesAndMemtables) {
  std::vector<uint64_t> versions;
  const std::string big(2000, 'v');
  auto db = DB::Open(Opts());
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  for (int i = 0; i < 40; i++) {
    if (i == 25) {  // the older versions go to tables
      ASSERT_FALSE((*db)->Close());
      db = DB::Open(Opts());
      ASSERT_TRUE(db.has_value()) << db.error().Message();
    }
    ASSERT_FALSE((*db)->Update([&](Txn& txn) -> core::Error {
      if (auto err = txn.Set("key", std::to_string(i) + (i % 2 ? big : ""))) return err;
      // Filler so that the versions of "key" spread over several tables.
      for (int j = 0; j < 10; j++) {
        if (auto err = txn.Set("f" + std::to_string(i * 10 + j), big)) return err;
      }
      return core::Error();
    }));
    versions.push_back((*db)->MaxVersion());
  }
  ASSERT_GT(TableFiles(), 0);
  ASSERT_FALSE((*db)->View([&](Txn& txn) -> core::Error {
    IteratorOptions o;
    o.SinceTs = versions[29];  // only the last ten versions
    auto it = txn.NewKeyIterator("key", o);
    int i = 39;
    for (it->Rewind(); it->Valid(); it->Next(), i--) {
      const Item& item = it->Item();
      EXPECT_EQ(item.Key(), "key");
      EXPECT_EQ(item.Version(), versions[i]);
      EXPECT_EQ(item.ValueCopy().value(), std::to_string(i) + (i % 2 ? big : ""));
    }
    EXPECT_EQ(i, 29);
    it->Close();
    // A key iterator over a key that only prefixes others yields nothing.
    auto none = txn.NewKeyIterator("f");
    none->Rewind();
    EXPECT_FALSE(none->Valid());
    none->Close();
    return core::Error();
  }));
}

// Items view large inline values where the iterator read them (a memtable, a table block it
// holds on to) instead of copying them. With a block cache far smaller than the data, blocks
// leave the cache while items parsed ahead (prefetch) still view them; every value must read
// back intact in every mode, and a copy of an item must own its value after the iterator moved
// on and closed.
TEST_F(DBIteratorTest, LargeInlineValuesStayIntactWhileTheIteratorMovesOn) {
  Options o = Opts();
  o.MemTableSize = 4 << 20;
  o.ValueThreshold = 8 << 10;  // every value inline
  o.BlockCacheSize = 64 << 10;
  std::map<std::string, std::string> model;
  std::mt19937_64 rng(11);
  auto value = [&](const std::string& key, int round) {
    std::string v(100 + rng() % 3000, ' ');
    for (char& c : v) c = char('a' + rng() % 26);  // keeps the blocks from compressing away
    return key + "/" + std::to_string(round) + "/" + v;
  };
  {
    auto db = DB::Open(o);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    for (int round = 0; round < 3; round++) {
      if (round == 2) {  // the first two rounds go to tables, the last stays in the memtable
        ASSERT_FALSE((*db)->Close());
        db = DB::Open(o);
        ASSERT_TRUE(db.has_value()) << db.error().Message();
      }
      ASSERT_FALSE((*db)->Update([&](Txn& txn) -> core::Error {
        for (int i = round; i < 300; i += 1 + round) {
          const std::string key = "k" + std::to_string(1000 + i);
          model[key] = value(key, round);
          if (auto err = txn.Set(key, model[key])) return err;
        }
        return core::Error();
      }));
    }
    ASSERT_FALSE((*db)->Close());
  }
  ASSERT_GT(TableFiles(), 0);
  auto db = DB::Open(o);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  ASSERT_FALSE((*db)->Update([&](Txn& txn) -> core::Error {  // a few in the memtable again
    for (int i = 0; i < 300; i += 37) {
      const std::string key = "k" + std::to_string(1000 + i);
      model[key] = value(key, 3);
      if (auto err = txn.Set(key, model[key])) return err;
    }
    return core::Error();
  }));
  for (bool reverse : {false, true}) {
    for (bool prefetch : {true, false}) {
      IteratorOptions io;
      io.Reverse = reverse;
      io.PrefetchValues = prefetch;
      io.PrefetchSize = 50;
      EXPECT_EQ(ScanAll(**db, io), model) << "reverse " << reverse << " prefetch " << prefetch;
    }
  }
  // Every stored version, each viewed in its own block.
  ASSERT_FALSE((*db)->View([&](Txn& txn) -> core::Error {
    IteratorOptions io;
    io.AllVersions = true;
    auto it = txn.NewIterator(io);
    int versions = 0;
    for (it->Rewind(); it->Valid(); it->Next(), versions++) {
      const std::string v = it->Item().ValueCopy().value();
      EXPECT_TRUE(v.starts_with(std::string(it->Item().Key()) + "/")) << v.substr(0, 20);
    }
    EXPECT_GT(versions, int(model.size()));
    it->Close();
    return core::Error();
  }));
  // Copies made while iterating, read after the iterator passed every block and closed; and
  // seeks that each read one entry.
  std::vector<Item> copies;
  ASSERT_FALSE((*db)->View([&](Txn& txn) -> core::Error {
    IteratorOptions io;
    io.PrefetchValues = false;
    auto it = txn.NewIterator(io);
    for (it->Rewind(); it->Valid(); it->Next()) {
      if (copies.size() < model.size() / 3) copies.push_back(it->Item());
    }
    for (const auto& [k, v] : model) {
      it->Seek(k);
      EXPECT_TRUE(it->Valid());
      if (!it->Valid()) break;
      EXPECT_EQ(it->Item().Key(), k);
      EXPECT_EQ(it->Item().ValueCopy().value(), v);
    }
    it->Close();
    return core::Error();
  }));
  ASSERT_FALSE(copies.empty());
  for (const Item& item : copies) {
    EXPECT_EQ(item.ValueCopy().value(), model[std::string(item.Key())]);
  }
}

// A damaged table block ends the iteration with an error instead of silently leaving its keys
// out; a new Seek tries again (and fails again).
TEST_F(DBIteratorTest, ADamagedTableEndsTheIterationWithAnError) {
  std::mt19937_64 rng(3);
  {
    auto db = DB::Open(Opts());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    ASSERT_FALSE((*db)->Update([&](Txn& txn) -> core::Error {
      for (int i = 0; i < 60; i++) {
        std::string v(100, ' ');
        for (char& c : v) c = char('a' + rng() % 26);  // keeps the blocks from compressing away
        if (auto err = txn.Set("k" + std::to_string(1000 + i), v)) return err;
      }
      return core::Error();
    }));
    ASSERT_FALSE((*db)->Close());
  }
  std::string sst;
  for (const auto& e : stdfs::directory_iterator(dir_.path())) {
    if (e.path().extension() == ".sst") sst = e.path();
  }
  ASSERT_FALSE(sst.empty());
  {
    std::fstream f(sst, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(stdfs::file_size(sst) / 4));
    f.put('\xA5').put('\x5A').put('\xA5');
  }
  Options o = Opts();
  o.ChecksumVerificationMode = options::ChecksumVerificationMode::kVerifyOnBlockRead;
  auto db = DB::Open(o);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  ASSERT_FALSE((*db)->View([&](Txn& txn) -> core::Error {
    for (bool reverse : {false, true}) {
      IteratorOptions io;
      io.Reverse = reverse;
      auto it = txn.NewIterator(io);
      int n = 0;
      for (int round = 0; round < 2; round++) {
        n = 0;
        for (it->Rewind(); it->Valid(); it->Next()) n++;
        EXPECT_LT(n, 60) << "the damage was never read";
        EXPECT_TRUE(it->Err()) << "an iteration that lost keys ended without an error";
      }
      it->Close();
    }
    return core::Error();
  }));
}

}  // namespace
}  // namespace ketradb
