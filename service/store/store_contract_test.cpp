// The contract every SwapStore honours, run against each store. A store joins by adding a
// StoreKind to kStoreKinds below: how to make it (and, for a durable store, how to reopen it on
// the same data).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/json/json.h"
#include "ketradb/db.h"
#include "service/store/ketra_store.h"
#include "service/store/pg_store.h"
#include "service/store/store_testing.h"
#include "service/store/swap_store.h"
#include "testing/pg_server.h"
#include "testing/temp_dir.h"

namespace bridge {
namespace {

using testing::IDs;
using testing::JSONOf;
using testing::NewSwap;

// 2026-03-04T05:06:07.000000009+02:00
const core::Time kT0 = core::Time::FromUnix(1772593567, 9, 7200);

// One store under test, made with the fixture's clock and id maker.
class StoreUnderTest {
 public:
  virtual ~StoreUnderTest() = default;
  virtual SwapStore& store() = 0;
  // Whether operations end early on an ended context (the in-memory store ignores it).
  virtual bool honoursContext() const = 0;
  // Closes the store and opens it again on the same data; false for a store that keeps nothing.
  virtual bool reopen() = 0;
  // Why the store cannot be tested on this machine ("" when it can): the tests then skip.
  virtual std::string unavailable() const { return ""; }
};

struct StoreKind {
  std::string name;
  std::function<std::unique_ptr<StoreUnderTest>(core::Clock, SwapIDMaker)> make;
  friend void PrintTo(const StoreKind& k, std::ostream* os) { *os << k.name; }
};

class InMemoryUnderTest final : public StoreUnderTest {
 public:
  InMemoryUnderTest(core::Clock clock, SwapIDMaker ids)
      : store_(std::move(clock), std::move(ids)) {}
  SwapStore& store() override { return store_; }
  bool honoursContext() const override { return false; }
  bool reopen() override { return false; }

 private:
  InMemoryStore store_;
};

// The engine store in a temporary directory, with memtables small enough that the tests' data
// reaches the tables (1 MiB).
class KetraUnderTest final : public StoreUnderTest {
 public:
  KetraUnderTest(core::Clock clock, SwapIDMaker ids)
      : clock_(std::move(clock)), ids_(std::move(ids)) {
    open();
  }
  SwapStore& store() override { return *store_; }
  bool honoursContext() const override { return true; }
  bool reopen() override {
    EXPECT_FALSE(store_->Close());
    store_.reset();
    open();
    return true;
  }

 private:
  void open() {
    auto s = NewKetraStore(
        dir_.path(), {.clock = clock_, .id_maker = ids_, .tune_engine = [](ketradb::Options& o) {
                        o.MemTableSize = 1 << 20;
                        o.BlockCacheSize = 1 << 20;
                        o.ValueLogFileSize = 1 << 20;
                        o.ValueThreshold = 1 << 10;  // the big records go to the value log
                      }});
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }

  testkit::TempDir dir_{"ketra-store"};
  core::Clock clock_;
  SwapIDMaker ids_;
  std::unique_ptr<KetraStore> store_;
};

// The PostgreSQL store on a fresh database of the test server (testing/pg_server.h).
class PgUnderTest final : public StoreUnderTest {
 public:
  PgUnderTest(core::Clock clock, SwapIDMaker ids) : clock_(std::move(clock)), ids_(std::move(ids)) {
    testkit::PgServer& server = testkit::PgServer::Shared();
    if (server.absent()) {
      unavailable_ = server.error();
      return;
    }
    std::string why;
    if (server.ok()) url_ = server.NewDatabase(&why);
    if (url_.empty()) {
      ADD_FAILURE() << "the PostgreSQL test server: " << server.error() << why;
      unavailable_ = "no test database";
      return;
    }
    open();
  }
  SwapStore& store() override { return *store_; }
  bool honoursContext() const override { return true; }
  bool reopen() override {
    store_.reset();
    open();
    return true;
  }
  std::string unavailable() const override { return unavailable_; }

 private:
  void open() {
    auto s = OpenPgStore(core::Context(),
                         {.url = url_, .pool_size = 4, .clock = clock_, .id_maker = ids_});
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      unavailable_ = "the store did not open";
      return;
    }
    store_ = std::move(*s);
  }

  core::Clock clock_;
  SwapIDMaker ids_;
  std::string url_;
  std::string unavailable_;
  std::unique_ptr<PgStore> store_;
};

const StoreKind kStoreKinds[] = {
    {"InMemory",
     [](core::Clock c, SwapIDMaker i) {
       return std::make_unique<InMemoryUnderTest>(std::move(c), std::move(i));
     }},
    {"Ketra",
     [](core::Clock c, SwapIDMaker i) {
       return std::make_unique<KetraUnderTest>(std::move(c), std::move(i));
     }},
    {"Pg", [](core::Clock c,
              SwapIDMaker i) { return std::make_unique<PgUnderTest>(std::move(c), std::move(i)); }},
};

// A clock that advances one microsecond per reading and an id maker that counts, both
// deliberately unsynchronised: a store must call them under its own lock.
class StoreContractTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (std::string why = sut_->unavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  static core::Time Reading(int n) { return kT0.Add(core::Duration(int64_t{n} * 1000)); }

  SwapStore& store() { return sut_->store(); }

  int readings_ = 0;
  int ids_ = 0;
  std::unique_ptr<StoreUnderTest> sut_ =
      GetParam().make([this] { return Reading(readings_++); },
                      [this] { return "swap_id_" + std::to_string(++ids_); });
  core::Context ctx_;
};

// Every field set, texts with characters the JSON form escapes.
Swap FullSwap(std::string id) {
  Swap s = NewSwap(std::move(id), SwapStatus::kBridgeTransferPendingBroadcasting);
  s.SourceAsset = "ETH";
  s.DestinationAsset = "USDC";
  s.DestinationAddress = "0xabc<&>";
  s.Sender = "0xsender\u2028";
  s.Refuel = true;
  s.UseDepositAddress = true;
  s.AppName = "app \"quoted\"";
  s.ReceiveAmount = 1e-7;
  s.MinReceiveAmount = 1e21;
  s.ServiceFee = 0.003;
  s.DepositAddress = "w1###0xdep";
  s.ReleaseWalletID = "rw";
  s.ReleaseAddress = "0xrel";
  s.SourceTxHash = "0xsrc";
  s.DepositedAmount = 1.5;
  s.MPCSessionID = "sess";
  s.Signature = "sig";
  s.DestRawTx = "0xraw";
  s.DestTxHash = "0xdest";
  s.DestNonce = 7;
  s.LastError = "boom";
  s.LastErrorAt = core::Time::FromUnix(1700000000, 5, 0);
  s.RefundTxHash = "0xrefund";
  s.CreatedAt = core::Time::FromUnix(1700000001, 123000000, -18000);
  return s;
}

TEST_P(StoreContractTest, CreateFillsInAndGetReturnsTheRecord) {
  Swap s = NewSwap();
  ASSERT_FALSE(store().Create(ctx_, &s));
  EXPECT_EQ(s.ID, "swap_id_1");
  EXPECT_EQ(s.Status, SwapStatus::kUserDepositPending);
  EXPECT_EQ(readings_, 1);
  EXPECT_TRUE(s.CreatedAt.Equal(Reading(0)));
  EXPECT_TRUE(s.UpdatedAt.Equal(Reading(0)));

  auto got = store().Get(ctx_, "swap_id_1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(JSONOf(*got), JSONOf(s));
  EXPECT_EQ(got->CreatedAt.OffsetSeconds(), 7200);

  // Every field survives the store, and a given id, status and creation time are kept.
  Swap full = FullSwap("full");
  ASSERT_FALSE(store().Create(ctx_, &full));
  EXPECT_EQ(ids_, 1);
  EXPECT_TRUE(full.CreatedAt.Equal(core::Time::FromUnix(1700000001, 123000000)));
  EXPECT_TRUE(full.UpdatedAt.Equal(Reading(1)));
  auto back = store().Get(ctx_, "full");
  ASSERT_TRUE(back);
  EXPECT_EQ(JSONOf(*back), JSONOf(full));

  // A copy: changing it changes nothing stored.
  back->Amount = 99;
  EXPECT_EQ(store().Get(ctx_, "full")->Amount, 1.5);
}

TEST_P(StoreContractTest, DuplicateIdAndNullSwapAreRefusedLeavingTheStoreUnchanged) {
  Swap first = NewSwap("dup");
  ASSERT_FALSE(store().Create(ctx_, &first));
  Swap second = NewSwap("dup", SwapStatus::kCompleted, "BASE_MAINNET");
  second.Amount = 99;
  core::Error err = store().Create(ctx_, &second);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().ends_with("duplicate id dup")) << err.Message();

  Swap stored = *store().Get(ctx_, "dup");
  EXPECT_EQ(JSONOf(stored), JSONOf(first));
  EXPECT_EQ(IDs(store().List(ctx_, {.Status = SwapStatus::kCompleted})),
            std::vector<std::string>{});
  EXPECT_EQ(IDs(store().List(ctx_, {.SourceNetwork = "BASE_MAINNET"})), std::vector<std::string>{});

  err = store().Create(ctx_, nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().ends_with(": nil swap")) << err.Message();
  EXPECT_EQ(IDs(store().List(ctx_, {})), std::vector<std::string>{"dup"});
}

TEST_P(StoreContractTest, UnknownIdIsNotFoundAndChangeIsNotCalled) {
  Swap s = NewSwap("a");
  ASSERT_FALSE(store().Create(ctx_, &s));
  for (std::string_view id : {"b", "A", "", "swap:a"}) {
    auto got = store().Get(ctx_, id);
    ASSERT_FALSE(got) << id;
    EXPECT_TRUE(got.error().Is(ErrSwapNotFound)) << got.error().Message();
    EXPECT_EQ(got.error().Message(), "swap_store: swap not found");
    bool called = false;
    auto patched = store().Patch(ctx_, id, [&](Swap&) { called = true; });
    ASSERT_FALSE(patched) << id;
    EXPECT_TRUE(patched.error().Is(ErrSwapNotFound)) << patched.error().Message();
    EXPECT_FALSE(called) << id;
  }
}

TEST_P(StoreContractTest, ListFiltersNewestFirstAndCuts) {
  // Created one reading apart: s1 oldest ... s6 newest.
  const struct {
    std::string id;
    SwapStatus status;
    std::string network;
  } kSwaps[] = {
      {"s1", SwapStatus::kCompleted, "ETHEREUM_SEPOLIA"},
      {"s2", SwapStatus::kUserDepositPending, "ETHEREUM_SEPOLIA"},
      {"s3", SwapStatus::kCompleted, "BASE_MAINNET"},
      {"s4", SwapStatus::kCompleted, "ETHEREUM_SEPOLIA"},
      {"s5", SwapStatus::kRefunded, "BASE_MAINNET"},
      {"s6", SwapStatus::kCompleted, "ETHEREUM_SEPOLIA"},
      {"s7", SwapStatus::kCompleted, ""},
  };
  for (const auto& k : kSwaps) {
    Swap s = NewSwap(k.id, k.status, k.network);
    ASSERT_FALSE(store().Create(ctx_, &s));
  }
  const struct {
    SwapFilter filter;
    std::vector<std::string> want;
  } kCases[] = {
      {{}, {"s7", "s6", "s5", "s4", "s3", "s2", "s1", "s0"}},
      {{.Limit = -1}, {"s7", "s6", "s5", "s4", "s3", "s2", "s1", "s0"}},
      {{.Limit = 2}, {"s7", "s6"}},
      {{.Limit = 7}, {"s7", "s6", "s5", "s4", "s3", "s2", "s1"}},
      {{.Limit = 100}, {"s7", "s6", "s5", "s4", "s3", "s2", "s1", "s0"}},
      {{.Status = SwapStatus::kCompleted}, {"s7", "s6", "s4", "s3", "s1"}},
      {{.Status = SwapStatus::kCompleted, .Limit = 2}, {"s7", "s6"}},
      {{.SourceNetwork = "BASE_MAINNET"}, {"s5", "s3"}},
      {{.SourceNetwork = "ETHEREUM_SEPOLIA", .Limit = 3}, {"s6", "s4", "s2"}},
      {{.SourceNetwork = "base_mainnet"}, {}},
      {{.SourceNetwork = "BASE"}, {}},
      {{.Status = SwapStatus::kCompleted, .SourceNetwork = "BASE_MAINNET"}, {"s3"}},
      {{.Status = SwapStatus::kCompleted, .SourceNetwork = "ETHEREUM_SEPOLIA", .Limit = 1}, {"s6"}},
      {{.Status = SwapStatus::kRefunding}, {}},
      // A status whose text begins another's matches only its own swaps.
      {{.Status = SwapStatus::kBridgeTransferPending}, {}},
  };
  Swap signing = NewSwap("s0", SwapStatus::kBridgeTransferPendingSigning);
  signing.CreatedAt = kT0.Add(core::Duration(-1000000000));  // older than every other
  ASSERT_FALSE(store().Create(ctx_, &signing));
  for (const auto& c : kCases) {
    EXPECT_EQ(IDs(store().List(ctx_, c.filter)), c.want)
        << "status=" << c.filter.Status.value_or(SwapStatus::kUnset)
        << " network=" << c.filter.SourceNetwork << " limit=" << c.filter.Limit;
  }
  EXPECT_EQ(IDs(store().List(ctx_, {.Status = SwapStatus::kBridgeTransferPendingSigning})),
            std::vector<std::string>{"s0"});
}

// Swaps created at one instant keep the store's walk order, the id order, in every limit.
TEST_P(StoreContractTest, TiesKeepIdOrderAndALimitedListIsTheHeadOfTheFullOne) {
  for (int i = 0; i < 30; ++i) {
    Swap s = NewSwap("swap_" + std::to_string(100 + (i * 7) % 30));
    s.CreatedAt = kT0.Add(core::Duration(int64_t{(i * 5) % 4} * 1000000000));  // 4 instants
    ASSERT_FALSE(store().Create(ctx_, &s));
  }
  std::vector<std::string> all = IDs(store().List(ctx_, {}));
  ASSERT_EQ(all.size(), 30u);
  std::vector<Swap> full = *store().List(ctx_, {});
  for (size_t k = 1; k < full.size(); ++k) {
    ASSERT_FALSE(full[k - 1].CreatedAt.Before(full[k].CreatedAt)) << k;
    if (full[k].CreatedAt.Equal(full[k - 1].CreatedAt)) {
      EXPECT_LT(full[k - 1].ID, full[k].ID) << k;
    }
  }
  for (int limit : {1, 3, 7, 8, 29, 30, 31}) {
    std::vector<std::string> some = IDs(store().List(ctx_, {.Limit = limit}));
    EXPECT_EQ(some, std::vector<std::string>(all.begin(),
                                             all.begin() + std::min<size_t>(limit, all.size())))
        << limit;
  }
}

TEST_P(StoreContractTest, PatchMovesTheIndexesWithTheRecord) {
  Swap s = NewSwap("a");
  ASSERT_FALSE(store().Create(ctx_, &s));
  Swap other = NewSwap("b");
  ASSERT_FALSE(store().Create(ctx_, &other));

  auto moved = store().Patch(ctx_, "a", [](Swap& w) {
    if (w.Status != SwapStatus::kUserDepositPending) return;
    w.Status = SwapStatus::kBridgeTransferPending;
    w.DepositedAmount = w.Amount;
    w.UpdatedAt = core::Time();  // overwritten by the store
    w.ID = "elsewhere";          // ignored: the record keeps its id
  });
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->ID, "a");
  EXPECT_EQ(moved->Status, SwapStatus::kBridgeTransferPending);
  EXPECT_TRUE(moved->UpdatedAt.Equal(Reading(2)));
  EXPECT_TRUE(moved->CreatedAt.Equal(Reading(0)));
  EXPECT_EQ(JSONOf(*store().Get(ctx_, "a")), JSONOf(*moved));
  EXPECT_FALSE(store().Get(ctx_, "elsewhere"));
  EXPECT_EQ(IDs(store().List(ctx_, {.Status = SwapStatus::kUserDepositPending})),
            std::vector<std::string>{"b"});
  EXPECT_EQ(IDs(store().List(ctx_, {.Status = SwapStatus::kBridgeTransferPending})),
            std::vector<std::string>{"a"});

  // A change that changes nothing still rewrites the record with a new UpdatedAt.
  Swap noop = *store().Patch(ctx_, "a", [](Swap&) {});
  EXPECT_TRUE(noop.UpdatedAt.Equal(Reading(3)));
  EXPECT_TRUE(store().Get(ctx_, "a")->UpdatedAt.Equal(Reading(3)));

  // The source network: moved, then cleared (no index entry), then set again.
  ASSERT_TRUE(store().Patch(ctx_, "a", [](Swap& w) { w.SourceNetwork = "BASE_MAINNET"; }));
  EXPECT_EQ(IDs(store().List(ctx_, {.SourceNetwork = "ETHEREUM_SEPOLIA"})),
            std::vector<std::string>{"b"});
  EXPECT_EQ(IDs(store().List(ctx_, {.SourceNetwork = "BASE_MAINNET"})),
            std::vector<std::string>{"a"});
  ASSERT_TRUE(store().Patch(ctx_, "a", [](Swap& w) { w.SourceNetwork.clear(); }));
  EXPECT_EQ(IDs(store().List(ctx_, {.SourceNetwork = "BASE_MAINNET"})), std::vector<std::string>{});
  EXPECT_EQ(IDs(store().List(ctx_, {.Status = SwapStatus::kBridgeTransferPending})),
            std::vector<std::string>{"a"});
  ASSERT_TRUE(store().Patch(ctx_, "a", [](Swap& w) {
    w.SourceNetwork = "ETHEREUM_SEPOLIA";
    w.Status = SwapStatus::kCompleted;
  }));
  EXPECT_EQ(IDs(store().List(ctx_, {.SourceNetwork = "ETHEREUM_SEPOLIA"})),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(IDs(store().List(ctx_, {.Status = SwapStatus::kBridgeTransferPending})),
            std::vector<std::string>{});
  EXPECT_EQ(IDs(store().List(ctx_, {.Status = SwapStatus::kCompleted})),
            std::vector<std::string>{"a"});
}

// Concurrent patches of one swap are all applied (for the engine store: after retries of the
// transactions that collided), and of parties claiming a swap at once exactly one wins, while
// other swaps are created and read.
TEST_P(StoreContractTest, ConcurrentPatchesAreAllAppliedAndClaimsWinOnce) {
  Swap counter = NewSwap("counter");
  counter.Amount = 0;
  ASSERT_FALSE(store().Create(ctx_, &counter));
  Swap claim = NewSwap("claim", SwapStatus::kBridgeTransferPending);
  ASSERT_FALSE(store().Create(ctx_, &claim));

  // Four writers on one hot record: more than the service ever puts on one swap, and few enough
  // that the engine store's bounded retries always get through.
  constexpr int kThreads = 4;
  constexpr int kPatches = 100;
  std::mutex failures_mu;
  std::vector<std::string> failures;
  auto failed = [&](const core::Error& err) {
    std::lock_guard lock(failures_mu);
    failures.push_back(err ? err.Message() : "unexpected success");
  };
  std::atomic<int> winners{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        bool claimed = false;
        auto got = store().Patch(ctx_, "claim", [&](Swap& w) {
          claimed = false;
          if (w.Status != SwapStatus::kBridgeTransferPending) return;
          w.Status = SwapStatus::kBridgeTransferPendingSigning;
          claimed = true;
        });
        if (!got) failed(got.error());
        if (got && claimed) ++winners;
        for (int i = 0; i < kPatches; ++i) {
          auto patched = store().Patch(ctx_, "counter", [](Swap& w) { w.Amount += 1; });
          if (!patched) failed(patched.error());
          if (i % 25 == 0) {
            Swap extra = NewSwap();
            if (core::Error err = store().Create(ctx_, &extra)) failed(err);
            auto got_counter = store().Get(ctx_, "counter");
            if (!got_counter) failed(got_counter.error());
            auto some = store().List(ctx_, {.Limit = 3});
            if (!some) failed(some.error());
          }
        }
      });
    }
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(store().Get(ctx_, "counter")->Amount, kThreads * kPatches);
  EXPECT_EQ(store().Get(ctx_, "claim")->Status, SwapStatus::kBridgeTransferPendingSigning);
  EXPECT_EQ(IDs(store().List(ctx_, {.Status = SwapStatus::kBridgeTransferPendingSigning})),
            std::vector<std::string>{"claim"});
  EXPECT_EQ(IDs(store().List(ctx_, {.Status = SwapStatus::kBridgeTransferPending})),
            std::vector<std::string>{});
  EXPECT_EQ(IDs(store().List(ctx_, {})).size(), 2u + kThreads * (kPatches / 25));
}

// An ended context ends every operation before it touches the store.
TEST_P(StoreContractTest, AnEndedContextChangesNothing) {
  if (!sut_->honoursContext()) GTEST_SKIP() << "this store ignores the context";
  Swap s = NewSwap("a");
  ASSERT_FALSE(store().Create(ctx_, &s));
  auto [ended, cancel] = core::WithCancel(ctx_);
  cancel();

  Swap fresh = NewSwap("b");
  EXPECT_TRUE(store().Create(ended, &fresh).Is(core::Canceled));
  auto got = store().Get(ended, "a");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(core::Canceled));
  auto listed = store().List(ended, {});
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Is(core::Canceled));
  bool called = false;
  auto patched = store().Patch(ended, "a", [&](Swap&) { called = true; });
  ASSERT_FALSE(patched);
  EXPECT_TRUE(patched.error().Is(core::Canceled));
  EXPECT_FALSE(called);

  EXPECT_EQ(IDs(store().List(ctx_, {})), std::vector<std::string>{"a"});
  EXPECT_EQ(JSONOf(*store().Get(ctx_, "a")), JSONOf(s));
}

// A durable store keeps every record and index across a close and reopen, with enough data that
// some of it lives in the engine's tables rather than its logs.
TEST_P(StoreContractTest, ReopenKeepsRecordsAndIndexes) {
  constexpr int kSwaps = 1500;
  std::vector<Swap> made;
  for (int i = 0; i < kSwaps; ++i) {
    Swap s = FullSwap("");
    s.CreatedAt = core::Time();
    s.Status = SwapStatus::kUserDepositPending;
    s.SourceNetwork = i % 3 == 0 ? "BASE_MAINNET" : "ETHEREUM_SEPOLIA";
    s.Signature = std::string(600, 'a' + i % 26);  // about 1 KiB per record
    ASSERT_FALSE(store().Create(ctx_, &s));
    made.push_back(s);
  }
  for (int i = 0; i < kSwaps; i += 4) {
    auto p = store().Patch(ctx_, made[i].ID, [i](Swap& w) {
      w.Status = i % 8 == 0 ? SwapStatus::kCompleted : SwapStatus::kRefunding;
      if (i % 12 == 0) w.SourceNetwork.clear();
    });
    ASSERT_TRUE(p);
    made[i] = *p;
  }
  if (!sut_->reopen()) GTEST_SKIP() << "this store keeps nothing";

  std::map<std::string, std::vector<std::string>> by_status, by_network;
  for (const Swap& s : made) {
    auto got = store().Get(ctx_, s.ID);
    ASSERT_TRUE(got) << s.ID;
    ASSERT_EQ(JSONOf(*got), JSONOf(s));
    by_status[std::string(StatusText(s.Status))].push_back(s.ID);
    if (!s.SourceNetwork.empty()) by_network[s.SourceNetwork].push_back(s.ID);
  }
  auto sorted = [](core::Result<std::vector<Swap>> got) {
    std::vector<std::string> ids = IDs(got);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  for (auto& [status, ids] : by_status) {
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(sorted(store().List(ctx_, {.Status = ParseSwapStatus(status)})), ids) << status;
  }
  for (auto& [network, ids] : by_network) {
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(sorted(store().List(ctx_, {.SourceNetwork = network})), ids) << network;
  }
  EXPECT_EQ(IDs(store().List(ctx_, {})).size(), static_cast<size_t>(kSwaps));

  // It goes on working after the reopen.
  Swap later = NewSwap();
  ASSERT_FALSE(store().Create(ctx_, &later));
  EXPECT_EQ(later.ID, "swap_id_" + std::to_string(kSwaps + 1));
  EXPECT_TRUE(store().Patch(ctx_, made[1].ID, [](Swap& w) { w.Status = SwapStatus::kCompleted; }));
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContractTest, ::testing::ValuesIn(kStoreKinds),
                         [](const ::testing::TestParamInfo<StoreKind>& kind) {
                           return kind.param.name;
                         });

}  // namespace
}  // namespace bridge
