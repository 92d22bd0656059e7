#include "ketradb/skiplist/skiplist.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "ketradb/base/keys.h"

namespace ketradb {
namespace {

ValueStruct Val(std::string_view value, uint8_t meta = 0, uint64_t expiresAt = 0) {
  return ValueStruct{.Meta = meta, .UserMeta = 0, .ExpiresAt = expiresAt, .Value = value};
}

// A list with a roomy arena; the fixture drops the creator's reference.
class SkiplistTest : public ::testing::Test {
 protected:
  void TearDown() override { list_->DecrRef(); }

  void Put(std::string_view userKey, uint64_t ts, std::string_view value) {
    list_->Put(KeyWithTs(userKey, ts), Val(value));
  }

  // Every key in forward order.
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    Skiplist::Iterator it = list_->NewIterator();
    for (it.SeekToFirst(); it.Valid(); it.Next()) keys.emplace_back(it.Key());
    return keys;
  }

  Skiplist* list_ = NewSkiplist(1 << 20);
};

TEST_F(SkiplistTest, NewListHoldsOnlyTheHead) {
  // Head: a height-20 node (4*20 + 23 bytes), an empty key and a 3-byte empty record.
  EXPECT_EQ(list_->MemSize(), 1 + 103 + 0 + 3);
  EXPECT_TRUE(list_->Empty());
  EXPECT_EQ(list_->Get(KeyWithTs("a", 1)), ValueStruct{});

  Skiplist::Iterator it = list_->NewIterator();
  it.SeekToFirst();
  EXPECT_FALSE(it.Valid());
  it.SeekToLast();
  EXPECT_FALSE(it.Valid());
  it.Seek("");
  EXPECT_FALSE(it.Valid());
  it.SeekForPrev(KeyWithTs("zzz", 0));
  EXPECT_FALSE(it.Valid());
}

TEST_F(SkiplistTest, GetReturnsNewestVersionAtOrBelowTheLookupVersion) {
  Put("a", 9, "a9");  // neighbours on both sides, including a longer user key with the prefix
  Put("b", 7, "seven");
  Put("b", 5, "five");
  Put("bb", 3, "bb3");
  Put("c", 1, "c1");
  EXPECT_FALSE(list_->Empty());

  struct Case {
    uint64_t readTs;
    std::string_view want;  // empty: no version visible
    uint64_t wantVersion;
  };
  for (const Case& c : std::vector<Case>{{9, "seven", 7},
                                         {7, "seven", 7},
                                         {6, "five", 5},
                                         {5, "five", 5},
                                         {4, "", 0},
                                         {0, "", 0}}) {
    const ValueStruct got = list_->Get(KeyWithTs("b", c.readTs));
    EXPECT_EQ(got.Value, c.want) << "read at " << c.readTs;
    EXPECT_EQ(got.Version, c.wantVersion) << "read at " << c.readTs;
    EXPECT_EQ(got.Meta, 0);
  }
  EXPECT_EQ(list_->Get(KeyWithTs("ba", 100)), ValueStruct{});
  EXPECT_EQ(list_->Get(KeyWithTs("c", UINT64_MAX)).Value, "c1");
}

TEST_F(SkiplistTest, PutOfAnIdenticalKeyOverwritesInPlaceAndAllocatesOnlyTheValue) {
  Put("k", 5, "first");
  Put("k", 4, "older");
  const int64_t before = list_->MemSize();

  const ValueStruct second = Val("the second value", /*meta=*/0x01, /*expiresAt=*/1234567);
  list_->Put(KeyWithTs("k", 5), second);

  EXPECT_EQ(list_->MemSize(), before + second.EncodedSize());
  EXPECT_EQ(Keys(), (std::vector<std::string>{KeyWithTs("k", 5), KeyWithTs("k", 4)}));
  ValueStruct want = second;
  want.Version = 5;
  EXPECT_EQ(list_->Get(KeyWithTs("k", 5)), want);
  EXPECT_EQ(list_->Get(KeyWithTs("k", 4)).Value, "older");
}

TEST_F(SkiplistTest, IteratorStopsAtBothEnds) {
  for (std::string_view k : {"b", "d", "f"}) Put(k, 1, k);
  Skiplist::Iterator it = list_->NewIterator();

  it.Seek(KeyWithTs("g", 1));  // above every key
  EXPECT_FALSE(it.Valid());
  it.SeekForPrev(KeyWithTs("a", 1));  // below every key
  EXPECT_FALSE(it.Valid());

  it.Seek(KeyWithTs("a", 1));
  ASSERT_TRUE(it.Valid());
  EXPECT_EQ(it.Key(), KeyWithTs("b", 1));
  it.Prev();
  EXPECT_FALSE(it.Valid());

  it.SeekForPrev(KeyWithTs("g", 1));
  ASSERT_TRUE(it.Valid());
  EXPECT_EQ(it.Key(), KeyWithTs("f", 1));
  EXPECT_EQ(it.Value().Value, "f");
  EXPECT_EQ(it.Value().Version, 0u);  // callers take the version from the key
  it.Next();
  EXPECT_FALSE(it.Valid());

  // Exact hits and the keys in between.
  it.Seek(KeyWithTs("d", 1));
  EXPECT_EQ(it.Key(), KeyWithTs("d", 1));
  it.SeekForPrev(KeyWithTs("d", 1));
  EXPECT_EQ(it.Key(), KeyWithTs("d", 1));
  it.Seek(KeyWithTs("c", 1));
  EXPECT_EQ(it.Key(), KeyWithTs("d", 1));
  it.SeekForPrev(KeyWithTs("c", 1));
  EXPECT_EQ(it.Key(), KeyWithTs("b", 1));
}

// Random puts (with repeated versioned keys) against an ordered model: every read path agrees.
TEST_F(SkiplistTest, AgreesWithAnOrderedModel) {
  struct Less {
    bool operator()(const std::string& a, const std::string& b) const {
      return CompareKeys(a, b) < 0;
    }
  };
  std::map<std::string, std::string, Less> model;
  std::mt19937_64 rng(42);
  // (Built with += : GCC 12 at -O3 warns falsely on "literal" + std::string.)
  const auto randomKey = [&] {
    std::string user = "user";
    user += std::to_string(rng() % 300);
    return KeyWithTs(user, rng() % 6);
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string key = randomKey();
    std::string value = "v";
    value += std::to_string(i);
    value.append(rng() % 40, 'x');
    list_->Put(key, Val(value));
    model[key] = value;
  }

  std::vector<std::string> want;
  for (const auto& [k, v] : model) want.push_back(k);
  EXPECT_EQ(Keys(), want);

  const auto collect = [](Skiplist::UniIterator it) {
    std::vector<std::string> keys;
    for (it.Rewind(); it.Valid(); it.Next()) keys.emplace_back(it.Key());
    return keys;
  };
  EXPECT_EQ(collect(list_->NewUniIterator(false)), want);
  std::vector<std::string> reversed(want.rbegin(), want.rend());
  EXPECT_EQ(collect(list_->NewUniIterator(true)), reversed);

  Skiplist::Iterator it = list_->NewIterator();
  Skiplist::UniIterator forward = list_->NewUniIterator(false);
  Skiplist::UniIterator backward = list_->NewUniIterator(true);
  for (int i = 0; i < 2000; ++i) {
    // Targets include user keys beyond both ends of the stored range.
    const std::string target =
        i % 50 == 0 ? KeyWithTs(i % 100 ? "user999" : "a", rng() % 6) : randomKey();
    const auto ge = model.lower_bound(target);
    it.Seek(target);
    forward.Seek(target);
    ASSERT_EQ(it.Valid(), ge != model.end());
    ASSERT_EQ(forward.Valid(), ge != model.end());
    if (ge != model.end()) {
      EXPECT_EQ(it.Key(), ge->first);
      EXPECT_EQ(forward.Key(), ge->first);
      EXPECT_EQ(it.Value().Value, ge->second);
    }

    auto le = model.upper_bound(target);
    const bool hasLe = le != model.begin();
    it.SeekForPrev(target);
    backward.Seek(target);
    ASSERT_EQ(it.Valid(), hasLe);
    ASSERT_EQ(backward.Valid(), hasLe);
    if (hasLe) {
      --le;
      EXPECT_EQ(it.Key(), le->first);
      EXPECT_EQ(backward.Key(), le->first);
    }

    const ValueStruct got = list_->Get(target);
    if (ge != model.end() && SameKey(ge->first, target)) {
      EXPECT_EQ(got.Value, ge->second);
      EXPECT_EQ(got.Version, ParseTs(ge->first));
    } else {
      EXPECT_EQ(got, ValueStruct{});
    }
  }
}

TEST(SkiplistRefTest, LastReferenceRunsOnCloseOnce) {
  Skiplist* list = NewSkiplist(1 << 16);
  int closed = 0;
  list->SetOnClose([&] { ++closed; });
  list->Put(KeyWithTs("k", 1), Val("v"));

  Skiplist::Iterator it = list->NewIterator();
  Skiplist::UniIterator uni = list->NewUniIterator(true);
  list->IncrRef();
  list->DecrRef();
  list->DecrRef();  // the creator's reference; the iterators still hold theirs
  EXPECT_EQ(closed, 0);

  uni.Rewind();
  ASSERT_TRUE(uni.Valid());
  EXPECT_EQ(uni.Value().Value, "v");
  Skiplist::UniIterator moved = std::move(uni);  // the reference moves with it
  EXPECT_FALSE(uni.Close());
  EXPECT_EQ(closed, 0);
  EXPECT_FALSE(moved.Close());
  EXPECT_FALSE(moved.Close());  // idempotent
  EXPECT_EQ(closed, 0);

  it.Close();
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(it.Valid());
}  // the closed iterators' destructors drop nothing more

// A reference dropped twice: the second DecrRef (or a later IncrRef) on the released list stops
// the process instead of freeing it again. AddressSanitizer reports the use-after-free itself.
TEST(SkiplistDeathTest, DroppingAReleasedListIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Skiplist* list = NewSkiplist(1 << 12);
        list->DecrRef();
        list->DecrRef();
      },
      "heap-use-after-free|Skiplist::DecrRef on a released list");
  EXPECT_DEATH(
      {
        Skiplist* list = NewSkiplist(1 << 12);
        list->DecrRef();
        list->IncrRef();
      },
      "heap-use-after-free|Skiplist::IncrRef on a released list");
  // Iterators drop their reference once, however often they are closed.
  Skiplist* list = NewSkiplist(1 << 12);
  int closed = 0;
  list->SetOnClose([&] { ++closed; });
  Skiplist::Iterator it = list->NewIterator();
  list->DecrRef();
  it.Close();
  it.Close();
  EXPECT_EQ(closed, 1);
}

TEST(SkiplistDeathTest, ExhaustedArenaIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Too small for the head node.
  EXPECT_DEATH(NewSkiplist(50), "Arena too small, toWrite:103 newTotal:104 limit:50");
  EXPECT_DEATH(
      {
        Skiplist* list = NewSkiplist(4096);
        for (int i = 0;; ++i) list->Put(KeyWithTs(std::to_string(i), 1), Val("value"));
      },
      "Arena too small, toWrite:[0-9]+ newTotal:[0-9]+ limit:4096");
}

}  // namespace
}  // namespace ketradb
