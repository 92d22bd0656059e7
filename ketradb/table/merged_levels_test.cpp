// Reads across levels the way the engine does them: each level a sorted run of tables behind a
// concat iterator, the levels merged with the newest level leftmost. Random versioned keys, some
// written in several levels with different values, are compared with a model in which the
// leftmost level holding a versioned key supplies its value.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ketradb/base/keys.h"
#include "ketradb/table/concat_iterator.h"
#include "ketradb/table/merge_iterator.h"
#include "ketradb/table/test_util.h"

namespace ketradb::table {
namespace {

using options::CompressionType;
using testing::Entries;
using testing::TestOptions;

// The expected answer of Seek(target) followed by steps of Next over the sorted `flat` keys:
// the index of the entry the iterator must be on, or -1 when it must be invalid.
int64_t Expected(const std::vector<std::pair<std::string, std::string>>& flat,
                 const std::string& target, bool reversed) {
  const size_t lb = size_t(std::lower_bound(flat.begin(), flat.end(), target,
                                            [](const auto& kv, const std::string& t) {
                                              return CompareKeys(kv.first, t) < 0;
                                            }) -
                           flat.begin());
  if (!reversed) return lb < flat.size() ? int64_t(lb) : -1;
  if (lb < flat.size() && flat[lb].first == target) return int64_t(lb);
  return int64_t(lb) - 1;
}

TEST(MergedLevelsModelTest, SeeksAndScansAcrossLevelsMatchTheModel) {
  std::mt19937_64 rng(1221);
  uint64_t nextID = 1;
  for (int round = 0; round < 6; ++round) {
    Options o = TestOptions(CompressionType(round % 3), /*encrypted=*/round % 2 == 1,
                            64 + int(rng() % 400));
    o.BlockCache = std::make_shared<BlockCache>(BlockCache::Options{.MaxCost = 1 << 20});
    auto randomUser = [&] {
      std::string s;
      const size_t len = 1 + rng() % 5;
      for (size_t i = 0; i < len; ++i) s += char('a' + rng() % 4);
      return s;
    };

    const int numLevels = 2 + int(rng() % 3);
    std::vector<Entries> levels(static_cast<size_t>(numLevels));
    Entries model;  // versioned key -> value of the leftmost level that has it
    for (int l = 0; l < numLevels; ++l) {
      const int n = 100 + int(rng() % 800);
      for (int i = 0; i < n; ++i) {
        const std::string key = KeyWithTs(randomUser(), 1 + rng() % 5);
        const std::string value = "L" + std::to_string(l) + "-" + std::to_string(rng() % 1000);
        if (!levels[size_t(l)].emplace(key, value).second) continue;  // once per level
        model.emplace(key, value);  // an earlier (lower) level keeps its value
      }
    }

    // Each level as a sorted run of non-overlapping tables, split at random points.
    std::vector<std::vector<Table*>> runs(levels.size());
    for (size_t l = 0; l < levels.size(); ++l) {
      Entries part;
      auto flush = [&] {
        if (part.empty()) return;
        runs[l].push_back(testing::BuildInMemory(part, o, nextID++));
        ASSERT_NE(runs[l].back(), nullptr);
        part.clear();
      };
      for (const auto& kv : levels[l]) {
        part.insert(kv);
        if (rng() % 150 == 0) flush();
      }
      flush();
    }

    const std::vector<std::pair<std::string, std::string>> flat(model.begin(), model.end());
    for (bool reversed : {false, true}) {
      std::vector<std::unique_ptr<ketradb::Iterator>> sources;
      for (const auto& run : runs) {
        sources.push_back(std::make_unique<ConcatIterator>(run, reversed ? REVERSED : 0));
      }
      std::unique_ptr<ketradb::Iterator> merged = NewMergeIterator(std::move(sources), reversed);
      ASSERT_NE(merged, nullptr);

      size_t count = 0;
      for (merged->Rewind(); merged->Valid(); merged->Next(), ++count) {
        ASSERT_LT(count, flat.size());
        const auto& want = reversed ? flat[flat.size() - 1 - count] : flat[count];
        ASSERT_EQ(merged->Key(), want.first) << "round " << round << " at " << count;
        ASSERT_EQ(merged->Value().Value, want.second);
      }
      EXPECT_EQ(count, flat.size());

      for (int q = 0; q < 300; ++q) {
        std::string target;
        if (q % 2 == 0) {
          target = flat[rng() % flat.size()].first;  // an existing versioned key
        } else {
          target = KeyWithTs(randomUser(), rng() % 7);  // anything, versions 0 and 6 included
        }
        merged->Seek(target);
        int64_t pos = Expected(flat, target, reversed);
        for (int step = 0; step < 6; ++step) {
          if (pos < 0 || pos >= int64_t(flat.size())) {
            ASSERT_FALSE(merged->Valid()) << "target " << target << " step " << step;
            break;
          }
          ASSERT_TRUE(merged->Valid()) << "target " << target << " step " << step;
          ASSERT_EQ(merged->Key(), flat[size_t(pos)].first);
          ASSERT_EQ(merged->Value().Value, flat[size_t(pos)].second);
          merged->Next();
          pos += reversed ? -1 : 1;
        }
      }
      EXPECT_FALSE(merged->Close());
    }
    for (const auto& run : runs) {
      for (Table* t : run) EXPECT_FALSE(t->DecrRef());
    }
  }
}

}  // namespace
}  // namespace ketradb::table
