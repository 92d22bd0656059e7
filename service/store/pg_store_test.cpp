#include "service/store/pg_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/json/json.h"
#include "service/store/pg_conn.h"
#include "service/store/pg_schema.h"
#include "service/store/pg_url.h"
#include "service/store/store_testing.h"
#include "testing/pg_server.h"

namespace bridge {
namespace {

using testing::IDs;
using testing::JSONOf;
using testing::NewSwap;

using testkit::PgServer;

// 2026-03-04T05:06:07.000000009+02:00
const core::Time kT0 = core::Time::FromUnix(1772593567, 9, 7200);

// A fresh database on the test server for each test, and a store on it whose clock advances one
// microsecond per reading and whose id maker counts (both unsynchronised: the store calls them
// under its own lock).
class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PgServer& server = PgServer::Shared();
    if (server.absent()) GTEST_SKIP() << server.error();
    ASSERT_TRUE(server.ok()) << server.error();
    std::string why;
    url_ = server.NewDatabase(&why);
    ASSERT_FALSE(url_.empty()) << why;
    store_ = Open(1);
    ASSERT_NE(store_, nullptr);
  }

  std::unique_ptr<PgStore> Open(int pool_size) {
    auto s =
        OpenPgStore(ctx_, {.url = url_,
                           .pool_size = pool_size,
                           .clock = [this] { return Reading(readings_++); },
                           .id_maker = [this] { return "swap_id_" + std::to_string(++ids_); }});
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // A connection of its own, as another process would have.
  std::unique_ptr<PgConn> RawConn() {
    auto parsed = ParseDatabaseURL(url_);
    EXPECT_TRUE(parsed);
    raw_url_ = *parsed;
    auto c = PgConn::Connect(ctx_, raw_url_);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  static core::Time Reading(int n) { return kT0.Add(core::Duration(int64_t{n} * 1000)); }

  std::string url_;
  DatabaseURL raw_url_;
  int readings_ = 0;
  int ids_ = 0;
  core::Context ctx_;
  std::unique_ptr<PgStore> store_;
};

// The store suite (store_contract_test.cpp) covers the contract; these are the PostgreSQL
// store's own cases.

// jsonb keeps numbers as decimals and reorders keys: values it writes in another form (1e-7,
// 1e21, 0.1 + 0.2, the largest 64-bit nonce), escaped and non-ASCII texts and times with
// nanoseconds and an offset come back as they went in.
TEST_F(PgStoreTest, EveryValueSurvivesTheDatabasesOwnForm) {
  Swap full = NewSwap("full", SwapStatus::kBridgeTransferPendingBroadcasting);
  full.DestinationAddress = "0xabc<&>";
  full.Sender = "0xsender\u2028\"quoted\"\\";
  full.AppName = "app é 日本";
  full.ReceiveAmount = 1e-7;
  full.MinReceiveAmount = 1e21;
  full.ServiceFee = 0.1 + 0.2;
  full.DestNonce = 18446744073709551615ull;
  full.LastError = "boom";
  full.LastErrorAt = core::Time::FromUnix(1700000000, 5, 0);
  full.CreatedAt = core::Time::FromUnix(1700000001, 123456789, -18000);
  ASSERT_FALSE(store_->Create(ctx_, &full));
  auto back = store_->Get(ctx_, "full");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(JSONOf(*back), JSONOf(full));
  EXPECT_EQ(back->CreatedAt.OffsetSeconds(), -18000);
}

TEST_F(PgStoreTest, ANulCharacterIsRefusedInASwapAndMatchesNothingInAQuery) {
  Swap nul = NewSwap("nul");
  nul.AppName = std::string("a\0b", 3);
  core::Error err = store_->Create(ctx_, &nul);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("NUL character"), std::string::npos) << err.Message();
  EXPECT_TRUE(store_->Get(ctx_, "nul").error().Is(ErrSwapNotFound));

  // A NUL in an id or a filter matches nothing (it would cut the text the server receives).
  Swap kept = NewSwap("kept");
  ASSERT_FALSE(store_->Create(ctx_, &kept));
  const std::string cut("kept\0more", 9);
  EXPECT_TRUE(store_->Get(ctx_, cut).error().Is(ErrSwapNotFound));
  bool called = false;
  EXPECT_TRUE(store_->Patch(ctx_, cut, [&](Swap&) { called = true; }).error().Is(ErrSwapNotFound));
  EXPECT_FALSE(called);
  EXPECT_EQ(IDs(store_->List(ctx_, {.SourceNetwork = std::string("ETHEREUM_SEPOLIA\0x", 18)})),
            std::vector<std::string>{});
}

// Swaps created within one microsecond are listed in their nanosecond order, in each listing.
TEST_F(PgStoreTest, ListingsOrderByTheNanosecond) {
  for (int i = 0; i < 5; ++i) {
    Swap s = NewSwap("n" + std::to_string(i), i % 2 ? SwapStatus::kCompleted : SwapStatus::kUnset);
    s.CreatedAt = core::Time::FromUnixNano(1700000000000000000 + (i * 3) % 5);
    ASSERT_FALSE(store_->Create(ctx_, &s));
  }
  // Created at +0, +3, +1, +4, +2 ns.
  EXPECT_EQ(IDs(store_->List(ctx_, {})), (std::vector<std::string>{"n3", "n1", "n4", "n2", "n0"}));
  EXPECT_EQ(IDs(store_->List(ctx_, {.Status = SwapStatus::kCompleted})),
            (std::vector<std::string>{"n3", "n1"}));
  EXPECT_EQ(IDs(store_->List(ctx_, {.SourceNetwork = "ETHEREUM_SEPOLIA", .Limit = 2})),
            (std::vector<std::string>{"n3", "n1"}));
}

TEST_F(PgStoreTest, PatchWhoseChangeThrowsStoresNothingAndTheConnectionServesOn) {
  Swap s = NewSwap("t");
  ASSERT_FALSE(store_->Create(ctx_, &s));
  EXPECT_THROW((void)store_->Patch(ctx_, "t",
                                   [](Swap& sw) {
                                     sw.Amount = 7;
                                     throw std::runtime_error("change failed");
                                   }),
               std::runtime_error);
  // The pool holds one connection: it was rolled back and is reused.
  auto got = store_->Get(ctx_, "t");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Amount, 1.5);
  ASSERT_TRUE(store_->Patch(ctx_, "t", [](Swap& sw) { sw.Amount = 8; }));
  EXPECT_EQ(store_->Get(ctx_, "t")->Amount, 8);
}

// Two stores on one database (as two service processes would be), several threads each: every
// patch of one swap is applied, none overwrites another.
TEST_F(PgStoreTest, ConcurrentPatchesFromTwoStoresAreAllApplied) {
  std::atomic<int64_t> tick{0};
  auto open = [&] {
    auto s = OpenPgStore(ctx_, {.url = url_, .pool_size = 4, .clock = [&] {
                                  return core::Time::FromUnixNano(1700000000000000000 + ++tick);
                                }});
    EXPECT_TRUE(s) << s.error().Message();
    return std::move(*s);
  };
  std::unique_ptr<PgStore> stores[2] = {open(), open()};
  Swap s = NewSwap("hot");
  s.DestNonce = 0;
  ASSERT_FALSE(stores[0]->Create(ctx_, &s));
  constexpr int kThreads = 8, kPatches = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPatches; ++i) {
        auto r = stores[t % 2]->Patch(ctx_, "hot", [](Swap& sw) { *sw.DestNonce += 1; });
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(stores[1]->Get(ctx_, "hot")->DestNonce, uint64_t{kThreads * kPatches});
}

// A patch waiting for a row another connection holds ends at its deadline, or when cancelled,
// and the statement is cancelled on the server: the connection (the pool's only one) serves the
// next call at once and the row is unchanged.
TEST_F(PgStoreTest, APatchWaitingForALockedRowEndsAtTheDeadlineOrOnCancel) {
  Swap s = NewSwap("locked");
  ASSERT_FALSE(store_->Create(ctx_, &s));
  std::unique_ptr<PgConn> holder = RawConn();
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(holder->Exec(ctx_, "BEGIN; SELECT 1 FROM swaps WHERE id = 'locked' FOR UPDATE"));

  {
    core::ScopedContext timed(core::WithTimeout(ctx_, std::chrono::milliseconds(200)));
    auto r = store_->Patch(timed.ctx(), "locked", [](Swap& sw) { sw.Amount = 2; });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(core::DeadlineExceeded)) << r.error().Message();
  }
  {
    // A deadline farther than the server's longest statement timeout waits like none.
    core::ScopedContext far(core::WithTimeout(ctx_, std::chrono::hours(24 * 365)));
    auto [c, cancel] = core::WithCancel(far.ctx());
    std::thread canceller([&, cancel = cancel] {
      // Cancels once the patch waits for the lock on the server.
      std::unique_ptr<PgConn> watcher = RawConn();
      for (;;) {
        auto w = watcher->Exec(ctx_,
                               "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
                               "'Lock' AND datname = current_database()");
        if (!w || w->text(0, 0) != "0") break;
      }
      cancel();
    });
    auto r = store_->Patch(c, "locked", [](Swap& sw) { sw.Amount = 3; });
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(core::Canceled)) << r.error().Message();
  }
  ASSERT_TRUE(holder->Exec(ctx_, "ROLLBACK"));
  auto got = store_->Get(ctx_, "locked");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Amount, 1.5);
  ASSERT_TRUE(store_->Patch(ctx_, "locked", [](Swap& sw) { sw.Amount = 4; }));
}

TEST_F(PgStoreTest, ReopeningKeepsTheSchemaAndANewerSchemaIsRefused) {
  Swap s = NewSwap("kept");
  ASSERT_FALSE(store_->Create(ctx_, &s));
  store_.reset();
  store_ = Open(2);
  ASSERT_NE(store_, nullptr);
  EXPECT_TRUE(store_->Get(ctx_, "kept"));

  std::unique_ptr<PgConn> raw = RawConn();
  // The server's views name the service.
  auto name = raw->Exec(ctx_, "SELECT current_setting('application_name')");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->text(0, 0), "bridge");
  const std::string newer = std::to_string(PgSchemaVersion() + 1);
  ASSERT_TRUE(raw->Exec(ctx_,
                        "INSERT INTO schema_migrations (version, description) VALUES ($1, "
                        "'from a newer binary')",
                        {newer}));
  auto refused = OpenPgStore(ctx_, {.url = url_});
  ASSERT_FALSE(refused);
  const std::string& msg = refused.error().Message();
  EXPECT_NE(msg.find("database schema: the database is at version " + newer +
                     ", newer than this binary knows (" + std::to_string(PgSchemaVersion()) + ")"),
            std::string::npos)
      << msg;
  EXPECT_EQ(msg.find(PgServer::Shared().password()), std::string::npos) << msg;
  // Nothing was changed: the record and the newer version are still there.
  EXPECT_TRUE(store_->Get(ctx_, "kept"));
  auto versions = raw->Exec(ctx_, "SELECT max(version) FROM schema_migrations");
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->text(0, 0), newer);
}

TEST_F(PgStoreTest, BadConnectionStringsGiveClearErrorsWithoutThePassword) {
  const std::string wrong = "Wr0ng-pass-XYZ";
  struct Case {
    std::string name;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"wrong password", PgServer::Shared().URLWithPassword(wrong),
       "password authentication failed"},
      {"unreachable server",
       std::string("postgresql://bridge:") + PgServer::kPassword +
           "@/postgres?host=/nonexistent-socket-dir&connect_timeout=5",
       "connect to host=/nonexistent-socket-dir"},
      {"malformed", std::string("host=/tmp password='") + PgServer::kPassword + " dbname", ""},
      {"malformed uri", std::string("postgresql://u:") + PgServer::kPassword + "@h/db?%zz=1", ""},
      {"empty", "", "database url: empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = OpenPgStore(ctx_, {.url = c.url});
    ASSERT_FALSE(r);
    const std::string& msg = r.error().Message();
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    EXPECT_EQ(msg.find(PgServer::Shared().password()), std::string::npos) << msg;
    EXPECT_EQ(msg.find(PgServer::kPassword), std::string::npos) << msg;
    EXPECT_EQ(msg.find(wrong), std::string::npos) << msg;
  }
}

// A server of its own, stopped under a store that holds open connections: calls fail with a
// clear error while it is away (no password in it), and the store serves again, with every swap,
// once it is back.
TEST(PgStoreServerTest, AServerThatGoesAwayGivesClearErrorsAndTheStoreRecovers) {
  PgServer server(/*use_environment=*/false);
  if (server.absent()) GTEST_SKIP() << server.error();
  ASSERT_TRUE(server.ok()) << server.error();
  core::Context ctx;
  auto store = OpenPgStore(ctx, {.url = server.URL(), .pool_size = 2});
  ASSERT_TRUE(store) << store.error().Message();
  Swap s = NewSwap("kept");
  ASSERT_FALSE((*store)->Create(ctx, &s));

  ASSERT_EQ(server.Stop(), "");
  for (int i = 0; i < 2; ++i) {  // the pooled connection, then a new one that cannot connect
    auto got = (*store)->Get(ctx, "kept");
    ASSERT_FALSE(got);
    const std::string& msg = got.error().Message();
    EXPECT_NE(msg.find("swap_store: get kept: postgres: "), std::string::npos) << msg;
    EXPECT_EQ(msg.find(PgServer::kPassword), std::string::npos) << msg;
  }
  Swap lost = NewSwap("while-away");
  EXPECT_TRUE((*store)->Create(ctx, &lost));

  ASSERT_EQ(server.Start(), "");
  auto got = (*store)->Get(ctx, "kept");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Amount, 1.5);
  EXPECT_TRUE((*store)->Get(ctx, "while-away").error().Is(ErrSwapNotFound));
  ASSERT_FALSE((*store)->Create(ctx, &lost));
  EXPECT_EQ(IDs((*store)->List(ctx, {})), (std::vector<std::string>{"while-away", "kept"}));
}

TEST(DatabaseURLTest, DescribesWithoutThePasswordInBothForms) {
  struct Case {
    std::string url;
    std::string described;
    std::string secret;
  };
  const Case cases[] = {
      {"postgresql://app:p%40ss@db.internal:6432/bridge",
       "host=db.internal port=6432 dbname=bridge user=app", "p@ss"},
      {"host=/run/pg port=5432 dbname=bridge user=app password='a b\\'c'",
       "host=/run/pg port=5432 dbname=bridge user=app", "a b'c"},
      {"postgresql:///bridge?password=q1", "dbname=bridge", "q1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseDatabaseURL(c.url);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->described, c.described);
    EXPECT_EQ(ScrubSecrets("failed for " + c.secret + "!", u->secrets), "failed for xxxxx!");
    EXPECT_EQ(ScrubSecrets(c.url, u->secrets).find(c.secret), std::string::npos);
  }
}

}  // namespace
}  // namespace bridge
