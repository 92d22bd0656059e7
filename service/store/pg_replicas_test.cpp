// What replicas share in the PostgreSQL database besides the swaps: payout nonces reserved under
// a per-sender row lock, and one release wallet per network. Each test opens two stores on one
// fresh database, as two processes would.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/store/pg_nonces.h"
#include "service/store/pg_release_store.h"
#include "service/store/pg_store.h"
#include "testing/pg_server.h"

namespace bridge {
namespace {

using Outcome = NonceReservation::Outcome;

// A sender per release address; a refunded payout's nonce is free.
PayoutNonceRules TestRules() {
  return PayoutNonceRules{
      .sender_key = [](const Swap& s) { return s.DestinationNetwork + "\n" + s.ReleaseAddress; },
      .released = [](const Swap& s) { return s.Status == SwapStatus::kRefunded; },
  };
}

class PgReplicasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::PgServer& server = testkit::PgServer::Shared();
    if (server.absent()) GTEST_SKIP() << server.error();
    ASSERT_TRUE(server.ok()) << server.error();
    std::string why;
    url_ = server.NewDatabase(&why);
    ASSERT_FALSE(url_.empty()) << why;
    for (auto* s : {&a_, &b_}) {
      auto opened = OpenPgStore(core::Context(), {.url = url_, .pool_size = 4});
      ASSERT_TRUE(opened) << opened.error().Message();
      *s = std::move(*opened);
    }
  }

  // A swap being signed under claim "c" for release address `release`.
  std::string AddSigning(const std::string& release, std::optional<uint64_t> nonce = {}) {
    Swap s;
    s.Status = SwapStatus::kBridgeTransferPendingSigning;
    s.DestinationNetwork = "BASE_SEPOLIA";
    s.ReleaseAddress = release;
    s.ClaimedBy = "c";
    s.DestNonce = nonce;
    EXPECT_FALSE(a_->Create(core::Context(), &s));
    return s.ID;
  }

  static NonceRequest Request(const std::string& id, uint64_t pending,
                              const std::string& release = "0xr") {
    return NonceRequest{
        .swap_id = id,
        .network = "BASE_SEPOLIA",
        .sender_key = "BASE_SEPOLIA\n" + release,
        .pending = pending,
        .still_ours = [](const Swap& s) { return s.ClaimedBy == "c"; },
    };
  }

  std::string url_;
  std::shared_ptr<PgStore> a_, b_;
};

// Two processes (two stores), two threads each, reserving for one sender at once: every payout
// gets its own nonce, the lowest ones from the pending count up, and each record holds it.
TEST_F(PgReplicasTest, ConcurrentReservationsOfOneSenderGetDistinctNonces) {
  constexpr int kPerThread = 10;
  std::vector<std::string> ids;
  for (int i = 0; i < 4 * kPerThread; ++i) ids.push_back(AddSigning("0xr"));
  PgNonceReserver ra(a_, TestRules()), rb(b_, TestRules());
  std::vector<std::vector<uint64_t>> got(4);
  std::latch start(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      PgNonceReserver& r = t % 2 == 0 ? ra : rb;
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        auto res = r.Reserve(core::Context(), Request(ids[t * kPerThread + i], 5));
        ASSERT_TRUE(res) << res.error().Message();
        ASSERT_EQ(res->outcome, Outcome::kReserved);
        got[t].push_back(res->nonce);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  ASSERT_EQ(all.size(), 4u * kPerThread);
  EXPECT_EQ(*all.begin(), 5u);
  EXPECT_EQ(*all.rbegin(), 5u + 4 * kPerThread - 1);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      auto s = b_->Get(core::Context(), ids[t * kPerThread + i]);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->DestNonce, got[t][i]);
    }
  }
}

// The choice on the records as they are now: an own earlier nonce is kept, or refused below the
// pending count; a released payout's nonce is filled; a row whose record no longer holds its
// nonce does not count; another sender's nonces are its own; a record that left the caller's
// claim is not written.
TEST_F(PgReplicasTest, ReservationFollowsTheRecords) {
  PgNonceReserver r(a_, TestRules());
  const std::string first = AddSigning("0xr");
  const std::string second = AddSigning("0xr");
  auto n1 = r.Reserve(core::Context(), Request(first, 0));
  auto n2 = r.Reserve(core::Context(), Request(second, 0));
  ASSERT_TRUE(n1 && n2);
  EXPECT_EQ(n1->nonce, 0u);
  EXPECT_EQ(n2->nonce, 1u);

  // Kept on a second reservation (a re-sign), refused once the chain has used it.
  auto again = r.Reserve(core::Context(), Request(second, 0));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, Outcome::kReserved);
  EXPECT_EQ(again->nonce, 1u);
  auto used = r.Reserve(core::Context(), Request(second, 2));
  ASSERT_TRUE(used);
  EXPECT_EQ(used->outcome, Outcome::kEarlierNonceUsed);
  EXPECT_EQ(used->nonce, 1u);

  // The first payout is refunded: its nonce 0 goes to the next swap of the sender.
  ASSERT_TRUE(a_->Patch(core::Context(), first, [](Swap& s) { s.Status = SwapStatus::kRefunded; }));
  const std::string third = AddSigning("0xr");
  auto n3 = r.Reserve(core::Context(), Request(third, 0));
  ASSERT_TRUE(n3);
  EXPECT_EQ(n3->nonce, 0u);

  // An operator moved the second swap's nonce away: its old row no longer holds 1.
  ASSERT_TRUE(a_->Patch(core::Context(), second, [](Swap& s) { s.DestNonce = 7; }));
  const std::string fourth = AddSigning("0xr");
  auto n4 = r.Reserve(core::Context(), Request(fourth, 0));
  ASSERT_TRUE(n4);
  EXPECT_EQ(n4->nonce, 1u);

  // Another sender starts from its own pending count.
  auto other = r.Reserve(core::Context(), Request(AddSigning("0xs"), 0, "0xs"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->nonce, 0u);

  // Not the caller's any more: nothing written.
  const std::string taken = AddSigning("0xr");
  ASSERT_TRUE(a_->Patch(core::Context(), taken, [](Swap& s) { s.ClaimedBy = "d"; }));
  auto left = r.Reserve(core::Context(), Request(taken, 0));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->outcome, Outcome::kLeftClaim);
  EXPECT_FALSE(a_->Get(core::Context(), taken)->DestNonce.has_value());
}

// Nonces reserved before the table existed (a database the in-process book used) are found on a
// sender's first reservation here.
TEST_F(PgReplicasTest, EarlierReservationsInTheRecordsAreHeld) {
  AddSigning("0xr", 0);
  AddSigning("0xr", 1);
  PgNonceReserver r(b_, TestRules());
  auto n = r.Reserve(core::Context(), Request(AddSigning("0xr"), 0));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->nonce, 2u);
}

// Two processes wanting a network's release wallet at the same moment: one wallet is minted and
// both get it; a failed mint stores nothing and the next call mints.
TEST_F(PgReplicasTest, OneReleaseWalletPerNetworkAcrossProcesses) {
  std::atomic<int> mints{0};
  auto minter = [&](const core::Context&,
                    std::string_view network) -> core::Result<mchain::Wallet> {
    const int n = ++mints;
    if (network == "FAILING") return core::Fail(core::New("keygen 500"));
    return mchain::Wallet{
        .Name = "w" + std::to_string(n), .Address = "0x" + std::to_string(n), .AddressType = "eth"};
  };
  constexpr int kThreads = 6;
  std::vector<std::unique_ptr<PgReleaseStore>> stores;
  for (int i = 0; i < kThreads; ++i) {
    stores.push_back(std::make_unique<PgReleaseStore>(i % 2 == 0 ? a_ : b_, minter));
  }
  std::vector<mchain::Wallet> got(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto w = stores[i]->GetOrCreate(core::Context(), "BASE_SEPOLIA");
      ASSERT_TRUE(w) << w.error().Message();
      got[i] = *w;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mints.load(), 1);
  for (const auto& w : got) EXPECT_EQ(w, got[0]);

  auto failed = stores[0]->GetOrCreate(core::Context(), "FAILING");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "mchain: keygen release wallet for FAILING: keygen 500");
  EXPECT_FALSE(stores[1]->GetOrCreate(core::Context(), "FAILING"));
  EXPECT_EQ(mints.load(), 3);  // tried again: nothing was stored
  EXPECT_FALSE(stores[0]->GetOrCreate(core::Context(), ""));

  // A store opened later reads the wallet instead of minting one.
  PgReleaseStore later(b_, minter);
  auto w = later.GetOrCreate(core::Context(), "BASE_SEPOLIA");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, got[0]);
  EXPECT_EQ(mints.load(), 3);
}

}  // namespace
}  // namespace bridge

namespace bridge {
namespace {

// The wallets of a release wallet file join the database's: missing networks are added, the same
// wallet again changes nothing, and a different wallet for a network already held is refused
// with nothing added.
TEST_F(PgReplicasTest, FileWalletsAreImportedUnlessTheyDiffer) {
  int mints = 0;
  PgReleaseStore store(a_, [&](const core::Context&, std::string_view) {
    ++mints;
    return core::Result<mchain::Wallet>(mchain::Wallet{.Name = "m", .Address = "0xm"});
  });
  const mchain::Wallet base{.Name = "b", .Address = "0xb", .AddressType = "eth"};
  const mchain::Wallet eth{.Name = "e", .Address = "0xe", .AddressType = "eth"};
  auto added = store.Import(core::Context(), {{"BASE_SEPOLIA", base}, {"ETHEREUM_SEPOLIA", eth}});
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(*added, 2u);
  added = store.Import(core::Context(), {{"BASE_SEPOLIA", base}});
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 0u);

  const mchain::Wallet other{.Name = "o", .Address = "0xo", .AddressType = "eth"};
  auto refused = store.Import(core::Context(), {{"ARBITRUM", eth}, {"BASE_SEPOLIA", other}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "release wallets: the wallet of BASE_SEPOLIA in the file (0xo) is not the database's "
            "(0xb)");
  PgReleaseStore later(b_, [&](const core::Context&, std::string_view) {
    ++mints;
    return core::Result<mchain::Wallet>(mchain::Wallet{.Name = "m", .Address = "0xm"});
  });
  auto w = later.GetOrCreate(core::Context(), "BASE_SEPOLIA");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, base);
  EXPECT_EQ(mints, 0);
  auto arb = later.GetOrCreate(core::Context(), "ARBITRUM");  // not added by the refused import
  ASSERT_TRUE(arb);
  EXPECT_EQ(arb->Address, "0xm");
  EXPECT_EQ(mints, 1);
}

}  // namespace
}  // namespace bridge
