/*
 * Exercises the in-memory store's create, get, list and patch rules, the newest-first sort and the
 * making of swap ids. The fixture hands its store a counting clock and a counting id maker, so an
 * expected time or id follows from how many store calls came earlier in the same test. GoogleTest
 * builds a new fixture per test, which restarts both counters. The last two tests patch one record
 * from eight threads and judge the outcome after the joins.
 */
#include "service/store/swap_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bridge {
namespace {

// 2026-03-04T05:06:07.000000009+02:00
const core::Time kT0 = core::Time::FromUnix(1772593567, 9, 7200);

// A clock that advances by one microsecond on every reading, and an id maker that counts. Both
// deliberately unsynchronised: the store must call them under its lock.
class InMemoryStoreTest : public ::testing::Test {
 protected:
  // The instant that clock call number n (from zero) returns: durations count nanoseconds, so
  // Reading(2) is kT0 plus 2000 ns. Calling it does not advance the counter.
  core::Time Reading(int n) const { return kT0.Add(core::Duration(n * 1000)); }

  int readings_ = 0;
  int ids_ = 0;
  InMemoryStore store_{[this] { return Reading(readings_++); },
                       [this] { return "swap_id_" + std::to_string(++ids_); }};
  core::Context ctx_;
};

// Status and CreatedAt stay at their defaults so that Create has something to fill in; 1.5 is
// exact in binary, so tests may compare amounts with EXPECT_EQ.
Swap NewSwap(std::string id = "") {
  Swap s;
  s.ID = std::move(id);
  s.Amount = 1.5;
  s.SourceNetwork = "ETHEREUM_SEPOLIA";
  s.DestinationNetwork = "BASE_MAINNET";
  return s;
}

TEST_F(InMemoryStoreTest, CreateFillsIdStatusAndTimesFromOneClockReading) {
  Swap s = NewSwap();
  ASSERT_FALSE(store_.Create(ctx_, &s));
  EXPECT_EQ(s.ID, "swap_id_1");
  EXPECT_EQ(s.Status, SwapStatus::kUserDepositPending);
  // A second reading during Create would leave 2 here and make UpdatedAt one microsecond later
  // than CreatedAt.
  EXPECT_EQ(readings_, 1);
  EXPECT_TRUE(s.CreatedAt.Equal(Reading(0)));
  EXPECT_TRUE(s.UpdatedAt.Equal(Reading(0)));
  // Equal compares instants only, so the clock's offset needs its own check.
  EXPECT_EQ(s.CreatedAt.OffsetSeconds(), 7200);

  auto got = store_.Get(ctx_, "swap_id_1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, s.ID);
  EXPECT_EQ(got->Status, s.Status);
  EXPECT_TRUE(got->CreatedAt.Equal(s.CreatedAt));
  EXPECT_EQ(got->Amount, 1.5);
}

TEST_F(InMemoryStoreTest, CreateKeepsGivenIdStatusAndCreatedAt) {
  const core::Time created = core::Time::FromUnix(1700000000, 0);
  Swap s = NewSwap("mine");
  s.Status = SwapStatus::kCompleted;
  s.CreatedAt = created;
  ASSERT_FALSE(store_.Create(ctx_, &s));
  EXPECT_EQ(s.ID, "mine");
  // Zero proves that the id maker was not consulted for a record that brought its own id.
  EXPECT_EQ(ids_, 0);
  EXPECT_EQ(s.Status, SwapStatus::kCompleted);
  EXPECT_TRUE(s.CreatedAt.Equal(created));
  EXPECT_TRUE(s.UpdatedAt.Equal(Reading(0)));
}

TEST_F(InMemoryStoreTest, CreateRefusesDuplicateIdAndNullSwapLeavingStoreUnchanged) {
  Swap first = NewSwap("dup");
  ASSERT_FALSE(store_.Create(ctx_, &first));

  Swap second = NewSwap("dup");
  second.Amount = 99;
  core::Error err = store_.Create(ctx_, &second);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "swap_store: duplicate id dup");
  // A refused Create must not have stamped the caller's record.
  EXPECT_TRUE(second.UpdatedAt.IsZero());
  EXPECT_EQ(store_.Get(ctx_, "dup")->Amount, 1.5);

  err = store_.Create(ctx_, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "swap_store: nil swap");
  EXPECT_EQ(store_.List(ctx_, {})->size(), 1u);
}

// The edits use the distinct amounts 7, 8, 9 and 10, one per way a record crosses the store's
// boundary, so a wrong final amount points at the call that shared its record.
TEST_F(InMemoryStoreTest, RecordsHandedOutAreCopies) {
  Swap s = NewSwap("a");
  ASSERT_FALSE(store_.Create(ctx_, &s));
  s.Amount = 7;  // the caller's record after Create

  Swap got = *store_.Get(ctx_, "a");
  got.Status = SwapStatus::kCompleted;
  got.Amount = 8;
  std::vector<Swap> listed = *store_.List(ctx_, {});
  listed[0].Amount = 9;
  Swap patched = *store_.Patch(ctx_, "a", [](Swap&) {});
  patched.Amount = 10;

  Swap again = *store_.Get(ctx_, "a");
  EXPECT_EQ(again.Amount, 1.5);
  EXPECT_EQ(again.Status, SwapStatus::kUserDepositPending);
}

TEST_F(InMemoryStoreTest, UnknownIdIsNotFoundAndChangeIsNotCalled) {
  Swap s = NewSwap("a");
  ASSERT_FALSE(store_.Create(ctx_, &s));
  auto got = store_.Get(ctx_, "b");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrSwapNotFound));
  EXPECT_EQ(got.error().Message(), "swap_store: swap not found");

  bool called = false;
  // Only the lowercase "a" is stored, so this also shows that ids are case-sensitive.
  auto patched = store_.Patch(ctx_, "A", [&](Swap&) { called = true; });
  ASSERT_FALSE(patched.has_value());
  EXPECT_TRUE(patched.error().Is(ErrSwapNotFound));
  EXPECT_FALSE(called);
  EXPECT_TRUE(core::Wrap(patched.error(), "api: ").Is(ErrSwapNotFound));
}

TEST_F(InMemoryStoreTest, PatchAppliesChangeAndAlwaysAdvancesUpdatedAt) {
  Swap s = NewSwap("a");
  ASSERT_FALSE(store_.Create(ctx_, &s));

  // Create took reading 0, so this empty patch takes reading 1 and the next patch reading 2; Get
  // takes none.
  Swap noop = *store_.Patch(ctx_, "a", [](Swap&) {});
  EXPECT_TRUE(noop.UpdatedAt.Equal(Reading(1)));
  EXPECT_TRUE(noop.CreatedAt.Equal(Reading(0)));
  EXPECT_TRUE(store_.Get(ctx_, "a")->UpdatedAt.Equal(Reading(1)));

  Swap changed = *store_.Patch(ctx_, "a", [](Swap& w) {
    if (w.Status != SwapStatus::kUserDepositPending) return;
    w.Status = SwapStatus::kBridgeTransferPending;
    w.DepositedAmount = w.Amount;
    w.UpdatedAt = core::Time();  // overwritten by the store
  });
  EXPECT_EQ(changed.Status, SwapStatus::kBridgeTransferPending);
  EXPECT_EQ(changed.DepositedAmount, 1.5);
  EXPECT_TRUE(changed.UpdatedAt.Equal(Reading(2)));
  Swap stored = *store_.Get(ctx_, "a");
  EXPECT_EQ(stored.Status, SwapStatus::kBridgeTransferPending);
  EXPECT_TRUE(stored.UpdatedAt.Equal(Reading(2)));
}

TEST_F(InMemoryStoreTest, PatchCannotMoveARecordToAnotherId) {
  Swap s = NewSwap("a");
  ASSERT_FALSE(store_.Create(ctx_, &s));
  // If the edited ID were kept, the record under key "a" would call itself "b" and break the rule
  // that key and ID agree.
  Swap patched = *store_.Patch(ctx_, "a", [](Swap& w) { w.ID = "b"; });
  EXPECT_EQ(patched.ID, "a");
  EXPECT_EQ(store_.Get(ctx_, "a")->ID, "a");
  EXPECT_FALSE(store_.Get(ctx_, "b").has_value());
}

// A limited list is the head of the full newest-first order, for every limit, also when many
// swaps share an instant (ties keep the store's walk order, which is the id order here).
TEST_F(InMemoryStoreTest, LimitedListIsTheHeadOfTheFullOrder) {
  for (int i = 0; i < 60; ++i) {
    // 37 shares no factor with 60, so the ids 1000 to 1059 each occur once but arrive shuffled:
    // 1000, 1037, 1014 and so on. Equal digit counts make text order match numeric order.
    Swap s = NewSwap("swap_" + std::to_string(1000 + (i * 37) % 60));
    s.CreatedAt = kT0.Add(core::Duration(int64_t{(i * 7) % 11} * 1000000000));  // 11 instants
    // Holds for 20 of the 60 values of i, which is the filtered count expected below.
    if (i % 3 == 0) s.SourceNetwork = "BASE_MAINNET";
    ASSERT_FALSE(store_.Create(ctx_, &s));
  }
  for (std::string net : {"", "BASE_MAINNET"}) {
    auto all = store_.List(ctx_, SwapFilter{.SourceNetwork = net});
    ASSERT_TRUE(all);
    std::vector<Swap> want = *all;
    sortSwapsNewestFirst(want);  // the full list is already in that order
    ASSERT_EQ(want.size(), net.empty() ? 60u : 20u);
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ((*all)[k].ID, want[k].ID) << k;
      // The stable sort leaves ties as List returned them, so the comparison with want cannot
      // notice misordered ties; this check does.
      if (k > 0 && (*all)[k].CreatedAt.Equal((*all)[k - 1].CreatedAt)) {
        EXPECT_LT((*all)[k - 1].ID, (*all)[k].ID) << k;  // ties in walk (id) order
      }
    }
    // The limits sit just below, at and just above both match counts, 20 and 60; past the count
    // the list is simply complete, so limit 21 on the filtered network yields 20.
    for (int limit : {1, 2, 5, 11, 19, 20, 21, 59, 60, 61, 1000}) {
      auto some = store_.List(ctx_, SwapFilter{.SourceNetwork = net, .Limit = limit});
      ASSERT_TRUE(some);
      ASSERT_EQ(some->size(), std::min<size_t>(limit, want.size())) << limit;
      for (size_t k = 0; k < some->size(); ++k) EXPECT_EQ((*some)[k].ID, want[k].ID) << limit;
    }
  }
}

// Comparing local times would fail here: the latest swap would read 3000 - 36000 = -33000 and fall
// behind "old", while tie2 would read 5600 and jump ahead of tie1.
TEST(SortSwapsNewestFirst, ComparesInstantsAndKeepsOrderOfTies) {
  auto at = [](std::string id, int64_t sec, int32_t offset) {
    Swap s;
    s.ID = std::move(id);
    s.CreatedAt = core::Time::FromUnix(sec, 0, offset);
    return s;
  };
  std::vector<Swap> swaps = {
      at("old", 1000, 0),
      at("tie1", 2000, 0),
      at("new_but_shown_earlier", 3000, -36000),  // 10 hours west: the latest instant
      at("tie2", 2000, 3600),                     // same instant as tie1, other offset
      at("zero", core::Time::kZeroUnix, 0),
      at("tie3", 2000, 0),
  };
  sortSwapsNewestFirst(swaps);
  std::vector<std::string> ids;
  for (const Swap& s : swaps) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"new_but_shown_earlier", "tie1", "tie2", "tie3", "old",
                                           "zero"}));
}

bool IsSwapIDShape(const std::string& id) {
  // 5 characters of prefix plus 16 digits make 21. Testing the size first also guarantees that
  // substr(5) below is in range.
  if (id.size() != 21 || id.substr(0, 5) != "swap_") return false;
  for (char c : id.substr(5)) {
    // The cast matters because isdigit is undefined for negative char values. Uppercase
    // hexadecimal is rejected.
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

// Ids minted on several threads at once (each draws on its own block of random bytes, refilled
// many times over here) have the shape and never repeat.
TEST(RandSwapID, ShapeAndUniqueness) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  std::vector<std::vector<std::string>> minted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends to its own vector, and the outer vector is sized beforehand, so no lock
    // is needed and the captured references stay valid.
    threads.emplace_back([&out = minted[t]] {
      for (int i = 0; i < kPerThread; ++i) out.push_back(randSwapID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& ids : minted) {
    for (const std::string& id : ids) {
      EXPECT_TRUE(IsSwapIDShape(id)) << id;
      seen.insert(id);
    }
  }
  // The set drops repeats, so any collision among the 4000 ids leaves it short.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(RandSwapID, FallsBackToHexOfUtcTimeWhenRandomSourceFails) {
  auto failing = [](std::span<uint8_t>) { return core::New("getrandom: no entropy"); };
  // 2026-03-04T05:06:07.5+02:00 is 2026-03-04T03:06:07.5Z.
  auto clock = [] { return core::Time::FromUnix(1772593567, 500000000, 7200); };
  // The text has 22 bytes, "2026-03-04T03:06:07.5Z", hence 44 digits after the prefix: 32 is "2"
  // and the closing 5a is "Z". A fallback id is therefore longer than the usual 21 characters.
  EXPECT_EQ(randSwapIDFrom(failing, clock),
            "swap_323032362d30332d30345430333a30363a30372e355a");  // hex of the text

  auto fixed = [](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
    return core::Error();
  };
  // Eight bytes counting up from 0xA0 show that byte order is kept and letters are lowercase.
  EXPECT_EQ(randSwapIDFrom(fixed, clock), "swap_a0a1a2a3a4a5a6a7");
}

// Many writers incrementing one field through Patch lose no update; readers and creators run at
// the same time. Without the store's lock the final count would fall short (and the unsynchronised
// clock and id maker of the fixture would race).
TEST_F(InMemoryStoreTest, ConcurrentPatchesLoseNoUpdate) {
  Swap s = NewSwap("counter");
  s.Amount = 0;
  ASSERT_FALSE(store_.Create(ctx_, &s));

  constexpr int kThreads = 8;
  constexpr int kPatches = 1000;
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPatches; ++i) {
          // The two result kinds test in opposite ways: a Result is true on success, an Error is
          // true on failure, hence the negation here and none on Create.
          if (!store_.Patch(ctx_, "counter", [](Swap& w) { w.Amount += 1; })) failed = true;
          if (i % 100 == 0) {
            Swap extra = NewSwap();
            if (store_.Create(ctx_, &extra)) failed = true;
            if (!store_.Get(ctx_, "counter") || !store_.List(ctx_, {.Limit = 3})) failed = true;
          }
        }
        (void)t;
      });
    }
  }
  // Leaving the block above destroyed the jthreads, which joins them, so these checks see finished
  // work.
  EXPECT_FALSE(failed);
  EXPECT_EQ(store_.Get(ctx_, "counter")->Amount, kThreads * kPatches);
  // Each thread creates a swap at i = 0, 100, ... 900, ten in all, so 8 threads add 80 to the
  // counter record: 81.
  EXPECT_EQ(store_.List(ctx_, {})->size(), 1u + kThreads * (kPatches / 100));
}

// The compare-then-change pattern of the drivers: of many parties claiming the same swap at once,
// exactly one sees the expected status.
TEST_F(InMemoryStoreTest, ConcurrentClaimsSucceedExactlyOnce) {
  Swap s = NewSwap("claim");
  s.Status = SwapStatus::kBridgeTransferPending;
  ASSERT_FALSE(store_.Create(ctx_, &s));

  constexpr int kThreads = 8;
  std::atomic<int> winners{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        bool claimed = false;
        auto got = store_.Patch(ctx_, "claim", [&](Swap& w) {
          // The change may run again on a fresh record, so a true left by an earlier run must be
          // cleared before the status test.
          claimed = false;
          if (w.Status != SwapStatus::kBridgeTransferPending) return;
          w.Status = SwapStatus::kBridgeTransferPendingSigning;
          claimed = true;
        });
        // Patch also succeeds for the losers, whose change did nothing; only the flag tells the
        // winner apart.
        if (got && claimed) ++winners;
      });
    }
  }
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(store_.Get(ctx_, "claim")->Status, SwapStatus::kBridgeTransferPendingSigning);
}

}  // namespace
}  // namespace bridge
