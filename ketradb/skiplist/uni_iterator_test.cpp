// The memtable's one-direction iterator used through the engine-wide Iterator interface.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ketradb/base/iterator.h"
#include "ketradb/base/keys.h"
#include "ketradb/skiplist/skiplist.h"

namespace ketradb {
namespace {

TEST(SkiplistUniIteratorTest, ServesTheIteratorInterfaceWithVersions) {
  Skiplist* list = NewSkiplist(1 << 16);
  list->Put(KeyWithTs("a", 3), ValueStruct{.Meta = 1, .Value = "a3"});
  list->Put(KeyWithTs("a", 1), ValueStruct{.Value = "a1"});
  list->Put(KeyWithTs("b", 7), ValueStruct{.Value = "b7"});
  int closed = 0;
  // Counts how often the list is released; the callback must run once, when the last reference
  // goes.
  list->SetOnClose([&] { ++closed; });
  {
    auto forward = std::make_unique<Skiplist::UniIterator>(list->NewUniIterator(false));
    auto backward = std::make_unique<Skiplist::UniIterator>(list->NewUniIterator(true));
    // From here the two iterators hold the remaining references, so every read below depends on
    // them.
    list->DecrRef();  // the iterators keep the list alive
    Iterator* its[] = {forward.get(), backward.get()};
    std::vector<std::string> seen[2];
    for (int d = 0; d < 2; ++d) {
      for (its[d]->Rewind(); its[d]->Valid(); its[d]->Next()) {
        const ValueStruct v = its[d]->Value();
        // A plain Skiplist::Iterator leaves Version at 0; this one must fill it in from the key.
        EXPECT_EQ(v.Version, ParseTs(its[d]->Key()));
        seen[d].push_back(std::string(ParseKey(its[d]->Key())) + std::to_string(v.Version) + ":" +
                          std::string(v.Value));
      }
    }
    // Within one user key the higher version sorts first, so a3 comes before a1 going forward and
    // after it in reverse.
    EXPECT_EQ(seen[0], (std::vector<std::string>{"a3:a3", "a1:a1", "b7:b7"}));
    EXPECT_EQ(seen[1], (std::vector<std::string>{"b7:b7", "a1:a1", "a3:a3"}));

    // Seek between versions: forward finds the next older version, reversed the newer one.
    its[0]->Seek(KeyWithTs("a", 2));
    // The target a@2 falls between a@3 and a@1. Forward takes the first key at or after it, a@1;
    // reversed takes the last key at or before it, a@3.
    ASSERT_TRUE(its[0]->Valid());
    EXPECT_EQ(its[0]->Value().Version, 1u);
    its[1]->Seek(KeyWithTs("a", 2));
    ASSERT_TRUE(its[1]->Valid());
    EXPECT_EQ(its[1]->Value().Version, 3u);
    EXPECT_EQ(its[1]->Value().Meta, 1);

    EXPECT_TRUE(its[0]->Close().ok());
    EXPECT_EQ(closed, 0);
    EXPECT_TRUE(its[1]->Close().ok());
    EXPECT_TRUE(its[1]->Close().ok());  // idempotent
    EXPECT_EQ(closed, 1);
  }
  // The destructors of both closed iterators have run by now and must not release the list again.
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace ketradb
