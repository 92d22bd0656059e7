/*
 * Checks merging against expected sequences, first with small hand-made sources and then with
 * random memtables. `VectorIterator` supplies sorted entries, a scripted Close error and a count
 * of Close calls; `Collect` turns a whole scan into strings that can be compared with a list. The
 * random test also seeks to arbitrary targets and walks a few steps beside a `std::map` model
 * ordered by `CompareKeys`, in both directions.
 */
#include "ketradb/table/merge_iterator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ketradb/base/keys.h"
#include "ketradb/skiplist/skiplist.h"

namespace ketradb {
namespace {

// Orders versioned keys as the engine does.
struct KeyLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return CompareKeys(a, b) < 0;
  }
};
using Model = std::map<std::string, std::string, KeyLess>;

// A sorted in-memory source with a scripted Close result.
class VectorIterator final : public Iterator {
 public:
  VectorIterator(std::vector<std::pair<std::string, std::string>> kv, bool reverse,
                 core::Error closeErr = {})
      : kv_(std::move(kv)), reverse_(reverse), close_err_(std::move(closeErr)) {
    // Sorting here lets callers list entries in any order; reversing afterwards keeps Next a plain
    // increment in either direction.
    std::sort(kv_.begin(), kv_.end(),
              [](const auto& a, const auto& b) { return CompareKeys(a.first, b.first) < 0; });
    if (reverse_) std::reverse(kv_.begin(), kv_.end());
  }
  void Next() override { ++pos_; }
  void Rewind() override { pos_ = 0; }
  // Scans linearly from the start: forward it stops at the first key not below the target,
  // reversed at the first key not above it, and past the end when there is none.
  void Seek(std::string_view key) override {
    pos_ = 0;
    while (pos_ < kv_.size() && (reverse_ ? CompareKeys(kv_[pos_].first, key) > 0
                                          : CompareKeys(kv_[pos_].first, key) < 0)) {
      ++pos_;
    }
  }
  std::string_view Key() const override { return kv_[pos_].first; }
  ValueStruct Value() const override {
    return ValueStruct{.Value = kv_[pos_].second, .Version = ParseTs(kv_[pos_].first)};
  }
  bool Valid() const override { return !closed_ && pos_ < kv_.size(); }
  core::Error Close() override {
    ++closes;
    closed_ = true;
    // The scripted error is handed out once. A second Close would report success, so `closes` is
    // what reveals a repeated call.
    return std::exchange(close_err_, core::Error());
  }
  int closes = 0;

 private:
  std::vector<std::pair<std::string, std::string>> kv_;
  bool reverse_;
  core::Error close_err_;
  size_t pos_ = 0;
  bool closed_ = false;
};

std::vector<std::string> Collect(Iterator& it) {
  std::vector<std::string> out;
  for (it.Rewind(); it.Valid(); it.Next()) {
    // Key and value are copied out before Next, since a key view lasts only until the iterator
    // moves.
    out.push_back(std::string(it.Key()) + "=" + std::string(it.Value().Value));
  }
  return out;
}

TEST(MergeIteratorTest, EmptyAndSingleLists) {
  EXPECT_EQ(NewMergeIterator({}, false), nullptr);
  std::vector<std::unique_ptr<Iterator>> one;
  one.push_back(std::make_unique<VectorIterator>(
      std::vector<std::pair<std::string, std::string>>{{KeyWithTs("a", 1), "x"}}, false));
  // Taken before the move: ownership passes on but the object keeps its address, so equality shows
  // that no merge node was wrapped around it.
  Iterator* raw = one[0].get();
  auto merged = NewMergeIterator(std::move(one), false);
  EXPECT_EQ(merged.get(), raw);  // returned as it is
}

// The same versioned key in several sources: produced once, with the leftmost source's value;
// versions of one user key stay newest first (oldest first in reverse).
TEST(MergeIteratorTest, LeftmostSourceWinsOnEqualKeys) {
  for (bool reverse : {false, true}) {
    // Two sources make one node, three split into one and two, and five into two and three, so the
    // shared key meets its duplicates at several depths.
    for (int n : {2, 3, 5}) {
      std::vector<std::unique_ptr<Iterator>> list;
      for (int i = 0; i < n; ++i) {
        list.push_back(std::make_unique<VectorIterator>(
            std::vector<std::pair<std::string, std::string>>{
                {KeyWithTs("k", 5), "src" + std::to_string(i)},
                {KeyWithTs("k", static_cast<uint64_t>(10 + i)), "only" + std::to_string(i)}},
            reverse));
      }
      auto it = NewMergeIterator(std::move(list), reverse);
      std::vector<std::string> want;
      // For n = 3 going forward this gives versions 12, 11, 10 and then the shared 5 with value
      // src0, because a higher version sorts first.
      for (int i = n - 1; i >= 0; --i) {
        want.push_back(KeyWithTs("k", static_cast<uint64_t>(10 + i)) + "=only" + std::to_string(i));
      }
      want.push_back(KeyWithTs("k", 5) + "=src0");
      if (reverse) std::reverse(want.begin(), want.end());
      EXPECT_EQ(Collect(*it), want) << "n=" << n << " reverse=" << reverse;
      EXPECT_TRUE(it->Close().ok());
    }
  }
}

TEST(MergeIteratorTest, CloseClosesAllAndWrapsTheFirstError) {
  const core::Error leftErr = core::New("left broke");
  const core::Error rightErr = core::New("right broke");
  struct Case {
    core::Error left, right, want;
  } cases[] = {{{}, {}, {}}, {leftErr, rightErr, leftErr}, {{}, rightErr, rightErr}};
  for (const Case& c : cases) {
    auto l = std::make_unique<VectorIterator>(std::vector<std::pair<std::string, std::string>>{},
                                              false, c.left);
    auto m =
        std::make_unique<VectorIterator>(std::vector<std::pair<std::string, std::string>>{}, false);
    auto r = std::make_unique<VectorIterator>(std::vector<std::pair<std::string, std::string>>{},
                                              false, c.right);
    // The raw pointers stay usable after Close because the merge owns the sources until `it` is
    // destroyed.
    VectorIterator *lp = l.get(), *mp = m.get(), *rp = r.get();
    std::vector<std::unique_ptr<Iterator>> list;
    list.push_back(std::move(l));
    list.push_back(std::move(m));
    list.push_back(std::move(r));
    auto it = NewMergeIterator(std::move(list), false);
    it->Rewind();
    EXPECT_FALSE(it->Valid());
    const core::Error err = it->Close();
    EXPECT_EQ(lp->closes, 1);
    EXPECT_EQ(mp->closes, 1);
    EXPECT_EQ(rp->closes, 1);
    if (!c.want) {
      EXPECT_TRUE(err.ok());
    } else {
      EXPECT_TRUE(err.Is(c.want));
      // With three sources the middle and right ones share an inner node, so the right error is
      // wrapped twice and the left one once. The checks fit both: the message starts with the
      // prefix and still contains the original text.
      EXPECT_EQ(err.Message().rfind("MergeIterator: ", 0), 0u) << err.Message();
      EXPECT_NE(err.Message().find(c.want.Message()), std::string::npos);
    }
    EXPECT_TRUE(it->Close().ok());  // idempotent
    EXPECT_EQ(lp->closes, 1);
  }
}

// Random memtables with overlapping user keys and versions, merged in both directions, against a
// model where each versioned key takes the value of the leftmost memtable holding it.
TEST(MergeIteratorTest, RandomMemtablesMatchModel) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    const int n = 1 + static_cast<int>(rng() % 7);
    std::vector<Skiplist*> lists;
    Model model;
    for (int s = 0; s < n; ++s) {
      Skiplist* list = NewSkiplist(1 << 20);
      const int entries = (rng() % 5 == 0) ? 0 : static_cast<int>(rng() % 200);  // some empty
      for (int e = 0; e < entries; ++e) {
        // 60 users times 8 versions give 480 possible keys, so lists of up to 199 entries can
        // collide both within themselves and with each other.
        const std::string key = KeyWithTs("user" + std::to_string(rng() % 60), 1 + rng() % 8);
        const std::string value = "s" + std::to_string(s) + "e" + std::to_string(e);
        list->Put(key, ValueStruct{.Value = value});
        // The model keeps the leftmost source's value; within a source the last Put wins.
        auto [pos, inserted] = model.try_emplace(key, value);
        // A value already in the model is replaced only if this same source wrote it: for s = 1,
        // "s1e3" gives way to a later entry while "s0e4" stays.
        if (!inserted && pos->second.starts_with("s" + std::to_string(s) + "e"))
          pos->second = value;
      }
      lists.push_back(list);
    }
    for (bool reverse : {false, true}) {
      std::vector<std::unique_ptr<Iterator>> its;
      for (Skiplist* l : lists)
        its.push_back(std::make_unique<Skiplist::UniIterator>(l->NewUniIterator(reverse)));
      auto it = NewMergeIterator(std::move(its), reverse);
      std::vector<std::string> want;
      for (const auto& [k, v] : model) want.push_back(k + "=" + v);
      if (reverse) std::reverse(want.begin(), want.end());
      ASSERT_EQ(Collect(*it), want) << "round " << round << " n=" << n << " reverse=" << reverse;

      for (int q = 0; q < 100; ++q) {
        // Targets reach past what was stored, with users up to 64 against 59 and versions 0 to 9
        // against 1 to 8, so seeks also ask for absent keys.
        const std::string target = KeyWithTs("user" + std::to_string(rng() % 65), rng() % 10);
        it->Seek(target);
        // Forward: first >= target; reversed: last <= target. Then a few steps on.
        auto pos = reverse ? model.upper_bound(target) : model.lower_bound(target);
        bool has = true;
        // `upper_bound` is the first key above the target, so the one before it is the last key at
        // or below; at `begin` there is none.
        if (reverse) {
          if (pos == model.begin()) {
            has = false;
          } else {
            --pos;
          }
        } else {
          has = pos != model.end();
        }
        for (int step = 0; step < 3; ++step) {
          ASSERT_EQ(it->Valid(), has) << "seek round " << round << " step " << step;
          if (!has) break;
          ASSERT_EQ(it->Key(), pos->first);
          ASSERT_EQ(it->Value().Value, pos->second);
          ASSERT_EQ(it->Value().Version, ParseTs(pos->first));
          it->Next();
          if (reverse) {
            if (pos == model.begin()) {
              has = false;
            } else {
              --pos;
            }
          } else {
            has = ++pos != model.end();
          }
        }
      }
      EXPECT_TRUE(it->Close().ok());
    }
    // The test's own references go last, after the iterators of both directions have been closed
    // and destroyed.
    for (Skiplist* l : lists) l->DecrRef();
  }
}

}  // namespace
}  // namespace ketradb
