// The pending-writes source: order in both directions, Seek by versioned key, the exposed
// versions, and independence from later writes of the transaction.
#include "ketradb/txn_pending_iterator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ketradb/base/keys.h"
#include "ketradb/base/meta.h"
#include "ketradb/txn.h"
#include "ketradb/txn_testkit.h"

namespace ketradb {
namespace {

// The user keys from the iterator's position to its end.
std::vector<std::string> Rest(Iterator& it) {
  // Leaves the iterator exhausted, so checks of the current entry have to come before this call.
  std::vector<std::string> out;
  for (; it.Valid(); it.Next()) out.emplace_back(ParseKey(it.Key()));
  return out;
}

// The tests share one transaction with pending writes at read timestamp 7, the version the oracle
// is seeded with; hence the @7 keys below.
class PendingWritesIteratorTest : public ::testing::Test {
 protected:
  // The keys are written out of order and b twice, so sorted output with a single b cannot be an
  // accident of insertion order.
  void SetUp() override {
    ASSERT_TRUE(txn_->Set("b", "B").ok());
    ASSERT_TRUE(txn_->Set("d", "D").ok());
    ASSERT_TRUE(txn_->Delete("c").ok());
    ASSERT_TRUE(txn_->Set("a", "A").ok());
    ASSERT_TRUE(txn_->Set("b", "B2").ok());
  }
  // Declared before txn_, so it is destroyed after the transaction that uses its deps.
  testkit::TestDB db_{testkit::TestDB::TestOptions(), 7};
  std::unique_ptr<Txn> txn_ = std::make_unique<Txn>(db_.deps, true);
};

TEST_F(PendingWritesIteratorTest, ForwardAndReverseOrder) {
  auto fwd = txn_->newPendingWritesIterator(false);
  fwd->Rewind();
  EXPECT_EQ(Rest(*fwd), (std::vector<std::string>{"a", "b", "c", "d"}));
  auto rev = txn_->newPendingWritesIterator(true);
  rev->Rewind();
  EXPECT_EQ(Rest(*rev), (std::vector<std::string>{"d", "c", "b", "a"}));
  EXPECT_TRUE(fwd->Close().ok());
}

TEST_F(PendingWritesIteratorTest, EntriesCarryTheReadTimestamp) {
  auto it = txn_->newPendingWritesIterator(false);
  it->Seek(KeyWithTs("b", 7));
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Key(), KeyWithTs("b", 7));
  ValueStruct v = it->Value();
  EXPECT_EQ(v.Value, "B2");  // only the latest write of a key
  EXPECT_EQ(v.Version, 7u);
  it->Next();
  // The pending delete of c is handed out as an entry with the delete mark, not skipped.
  EXPECT_EQ(it->Value().Meta, kMetaDeleted);
}

TEST_F(PendingWritesIteratorTest, SeekFollowsTheVersionedOrder) {
  struct Case {
    std::string target;
    bool reversed;
    std::vector<std::string> rest;
  };
  // Versions of one key sort newest first: b@8, b@7, b@6, b@0. A forward Seek stops at the first
  // entry at or after the target, a reversed one at the last entry at or before it, so b@8
  // reversed passes b@7 and lands on a.
  const Case cases[] = {
      {KeyWithTs("b", 7), false, {"b", "c", "d"}},
      {KeyWithTs("b", 8), false, {"b", "c", "d"}},  // newer than the entry: b@7 follows it
      {KeyWithTs("b", 6), false, {"c", "d"}},       // older: b@7 sorts before it
      {"bb", false, {"c", "d"}},
      {"", false, {"a", "b", "c", "d"}},
      {KeyWithTs("e", 7), false, {}},
      {KeyWithTs("b", 0), true, {"b", "a"}},  // the last position of b
      {KeyWithTs("b", 8), true, {"a"}},
      {KeyWithTs("a", 8), true, {}},
      {KeyWithTs("z", 0), true, {"d", "c", "b", "a"}},
  };
  for (const Case& c : cases) {
    auto it = txn_->newPendingWritesIterator(c.reversed);
    it->Seek(c.target);
    EXPECT_EQ(Rest(*it), c.rest) << ParseKey(c.target) << "@" << ParseTs(c.target)
                                 << (c.reversed ? " reversed" : "");
  }
}

TEST_F(PendingWritesIteratorTest, LaterWritesDoNotReachAnOpenIterator) {
  auto it = txn_->newPendingWritesIterator(false);
  it->Rewind();
  // Replaces the value under the open iterator; aa would show up between a and b if the iterator
  // followed the live writes.
  ASSERT_TRUE(txn_->Set("a", std::string(4096, 'x')).ok());
  ASSERT_TRUE(txn_->Set("aa", "new").ok());
  EXPECT_EQ(it->Value().Value, "A");
  EXPECT_EQ(Rest(*it), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(PendingWritesIteratorNoneTest, OnlyReadWriteTransactionsWithWritesHaveOne) {
  testkit::TestDB db;
  // Null stands for "no pending writes", so callers check the pointer before use.
  EXPECT_EQ(Txn(db.deps, true).newPendingWritesIterator(false), nullptr);
  EXPECT_EQ(Txn(db.deps, false).newPendingWritesIterator(false), nullptr);
}

}  // namespace
}  // namespace ketradb
