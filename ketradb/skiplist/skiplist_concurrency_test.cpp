// One writer inserts (and overwrites) while eight readers Get and scan without locks. Readers must
// find every key inserted before their read began and never see a torn value. Run it under
// ThreadSanitizer too (-DSANITIZE=thread).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <latch>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ketradb/base/keys.h"
#include "ketradb/skiplist/skiplist.h"

namespace ketradb {
namespace {

constexpr uint32_t kKeys = 20000;
constexpr int kReaders = 8;
constexpr size_t kUserKeySize = 11;  // "key" + 8 digits

uint64_t Fnv64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// A value that names the key it belongs to and carries its own checksum:
// key bytes, generation (4 bytes), padding of a generation-dependent length, FNV-64 of the rest.
std::string MakeValue(std::string_view key, uint32_t generation) {
  std::string v(key);
  v.append(reinterpret_cast<const char*>(&generation), 4);
  v.append(generation % 61, char('a' + generation % 26));
  const uint64_t h = Fnv64(v);
  v.append(reinterpret_cast<const char*>(&h), 8);
  return v;
}

// True when `value` is a whole MakeValue(key, ·).
bool IsIntactValueOf(std::string_view value, std::string_view key) {
  if (value.size() < key.size() + 12 || !value.starts_with(key)) return false;
  uint64_t h;
  std::memcpy(&h, value.data() + value.size() - 8, 8);
  return h == Fnv64(value.substr(0, value.size() - 8));
}

// Collects failures from many threads; reports the first few through gtest.
class Failures {
 public:
  void Add(const std::string& what) {
    if (count_.fetch_add(1) < 5) ADD_FAILURE() << what;
  }
  int count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
};

class SkiplistConcurrencyTest : public ::testing::Test {
 protected:
  SkiplistConcurrencyTest() : rankOf_(kKeys) {
    std::vector<uint32_t> perm(kKeys);
    std::iota(perm.begin(), perm.end(), 0u);
    std::shuffle(perm.begin(), perm.end(), std::mt19937(7));
    for (uint32_t rank = 0; rank < kKeys; ++rank) {
      char user[16];
      std::snprintf(user, sizeof user, "key%08u", perm[rank]);
      keys_.push_back(KeyWithTs(user, 100 + perm[rank] % 7));
      rankOf_[perm[rank]] = rank;
    }
  }
  ~SkiplistConcurrencyTest() override { list_->DecrRef(); }

  void Write() {
    std::mt19937 rng(11);
    uint32_t generation = 0;
    for (uint32_t rank = 0; rank < kKeys; ++rank) {
      const std::string value = MakeValue(keys_[rank], 0);
      list_->Put(keys_[rank], ValueStruct{.Value = value});
      published_.store(rank + 1, std::memory_order_release);
      if (rank % 3 == 0) {  // overwrite a key readers may be reading right now
        const std::string& key = keys_[rng() % (rank + 1)];
        const std::string newer = MakeValue(key, ++generation);
        list_->Put(key, ValueStruct{.Value = newer});
      }
    }
    done_.store(true, std::memory_order_release);
  }

  void Read(int id) {
    std::mt19937 rng(id);
    for (int round = 0;; ++round) {
      // `done` first: when it is set, `published` already counts every key.
      const bool finished = done_.load(std::memory_order_acquire);
      const uint32_t count = published_.load(std::memory_order_acquire);
      for (int i = 0; i < 32 && count > 0; ++i) CheckGet(rng() % count, rng() % 2 == 0);
      if (finished || round % 16 == 0) Scan(/*reversed=*/(round / 16 + id) % 2 == 1);
      if (finished) return;
    }
  }

  // Get at the key's own version, or at a later one; both must find that key.
  void CheckGet(uint32_t rank, bool atLaterVersion) {
    const std::string& key = keys_[rank];
    const uint64_t version = ParseTs(key);
    const ValueStruct v =
        list_->Get(atLaterVersion ? KeyWithTs(ParseKey(key), version + 1000) : key);
    if (v.Version != version || !IsIntactValueOf(v.Value, key)) {
      failures_.Add("Get of rank " + std::to_string(rank) + ": version " +
                    std::to_string(v.Version) + ", value size " + std::to_string(v.Value.size()));
    }
  }

  // A full scan in order that meets every key published before it began, each intact.
  void Scan(bool reversed) {
    const uint32_t count = published_.load(std::memory_order_acquire);
    Skiplist::UniIterator it = list_->NewUniIterator(reversed);
    uint32_t seenPublished = 0;
    std::string previous;
    for (it.Rewind(); it.Valid(); it.Next()) {
      const std::string_view key = it.Key();
      const int cmp = previous.empty() ? 0 : CompareKeys(previous, key);
      if (!previous.empty() && (reversed ? cmp <= 0 : cmp >= 0)) {
        failures_.Add("scan out of order at " + std::string(key));
      }
      if (!IsIntactValueOf(it.Value().Value, key)) failures_.Add("torn value in scan");
      const uint32_t idx = uint32_t(std::stoul(std::string(key.substr(3, kUserKeySize - 3))));
      if (rankOf_[idx] < count) ++seenPublished;
      previous.assign(key);
    }
    if (seenPublished != count) {
      failures_.Add("scan saw " + std::to_string(seenPublished) + " of " + std::to_string(count) +
                    " published keys");
    }
  }

  std::vector<std::string> keys_;  // by insertion rank
  std::vector<uint32_t> rankOf_;   // key number -> insertion rank
  // About 2 MB are used; staying below 4 MiB keeps the arena on the heap, where
  // AddressSanitizer watches it (larger arenas are mapped directly).
  Skiplist* list_ = NewSkiplist(7 << 19);
  std::atomic<uint32_t> published_{0};  // keys_[0, published_) are in the list
  std::atomic<bool> done_{false};
  Failures failures_;
};

TEST_F(SkiplistConcurrencyTest, ReadersSeeEveryPublishedKeyAndNoTornValue) {
  std::latch start(kReaders + 1);
  std::vector<std::jthread> threads;
  for (int id = 0; id < kReaders; ++id) {
    threads.emplace_back([&, id] {
      start.arrive_and_wait();
      Read(id);
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    Write();
  });
  threads.clear();  // joins

  EXPECT_EQ(failures_.count(), 0);
  uint32_t total = 0;
  Skiplist::Iterator it = list_->NewIterator();
  for (it.SeekToFirst(); it.Valid(); it.Next()) ++total;
  EXPECT_EQ(total, kKeys);
}

}  // namespace
}  // namespace ketradb
