// The whole swap pipeline killed with SIGKILL again and again: the service binary on a data
// directory against two local EVM nodes, with payouts and refunds in flight, killed at moments
// picked by a seeded random generator from what it is doing right then — while a signature is
// being made (the signing service holds its answer), with a transaction recorded but not yet at
// the node, with a transaction at the node but its answer not yet back, or just after one of the
// pipeline's own log lines — and restarted on the same data directory each time. At the end, run
// without kills, every swap is "completed" or "refunded", and the nodes show that each recipient
// was paid once, each refunded sender got the deposit back once, and nothing else was sent.
//
// Two kinds of swaps, created at the start and funded in waves (one wave per round, so every
// round has fresh work in flight): ETHEREUM_SEPOLIA → BASE_SEPOLIA, whose release address on the
// destination node is funded (they end in a payout), and BASE_SEPOLIA → ETHEREUM_SEPOLIA, whose
// release address on the other node holds nothing (the payout is refused for want of funds and
// the refund driver sends the deposit back on the destination node).
//
// BRIDGE_PIPELINE_KILLS sets the number of kills (default 8; the full run uses 20 or more);
// BRIDGE_PIPELINE_SEED the seed of the kill moments (printed).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/strings.h"
#include "testing/fake_chain_server.h"
#include "testing/temp_dir.h"
#include "tests/pipeline_fixture.h"

namespace {

using namespace pipelinetest;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// How many lines of `log` have the message `message`.
size_t Count(const std::string& log, std::string_view message) {
  const std::string m = R"("message":")" + std::string(message) + "\"";
  size_t n = 0;
  for (size_t at = log.find(m); at != std::string::npos; at = log.find(m, at + 1)) ++n;
  return n;
}

// A relay in front of a node that forwards every call. Armed, it kills the service (SIGKILL) on
// the next eth_sendRawTransaction: before forwarding it (the transaction recorded by the service
// but never at the node) or after the node took it (at the node, its answer never stored).
class KillRelay {
 public:
  enum class When { kBeforeSend, kAfterSend };

  explicit KillRelay(const Ganache& node)
      : server_([this, port = node.port()](const chaintest::Request& r) {
          const bool send = r.body.find("\"eth_sendRawTransaction\"") != std::string::npos;
          std::optional<When> fire;
          pid_t pid = 0;
          if (send) {
            std::lock_guard lock(mu_);
            if (armed_) {
              fire = when_;
              pid = pid_;
              armed_ = false;
            }
          }
          if (fire == When::kBeforeSend) {
            Kill(pid);
            return chaintest::JSONReply("{}", 502);
          }
          testkit::HttpAnswer a = testkit::HttpRequest(
              port, "POST", "/", {{"Content-Type", "application/json"}}, r.body);
          if (fire == When::kAfterSend) {
            Kill(pid);
            return chaintest::JSONReply("{}", 502);
          }
          return chaintest::JSONReply(a.body, a.status == 0 ? 502 : a.status);
        }) {}

  std::string URL() const { return server_.URL("/"); }

  // Kills `pid` on the next transaction sent through the relay.
  void Arm(pid_t pid, When when) {
    std::lock_guard lock(mu_);
    armed_ = true;
    fired_ = false;
    pid_ = pid;
    when_ = when;
  }
  // Waits until the armed kill has happened (true), or `limit` passed (false, and disarmed).
  bool WaitFired(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [&] { return fired_; })) return true;
    armed_ = false;
    return false;
  }

 private:
  void Kill(pid_t pid) {
    ::kill(pid, SIGKILL);
    std::lock_guard lock(mu_);
    fired_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;  // guarded by mu_
  bool fired_ = false;  // guarded by mu_
  pid_t pid_ = 0;       // guarded by mu_
  When when_ = When::kBeforeSend;
  chaintest::FakeChainServer server_;  // last: its handler uses the members above
};

// How a round's kill is chosen.
enum class KillAt {
  kSigning,     // while the signing service holds a signature request (payout or refund)
  kBeforeSend,  // a transaction recorded, not yet at the node (either node)
  kAfterSend,   // a transaction at the node, its answer not yet back (either node)
  kLogLine,     // just after the n-th line of one of the pipeline's steps
  kAnyLine,     // just after the n-th line of the run, whatever it says (also during recovery)
};
constexpr const char* kKillNames[] = {"signing", "before-send", "after-send", "log-line",
                                      "any-line"};

// The pipeline's step lines a kill may follow.
constexpr std::string_view kStepLines[] = {
    R"("message":"deposit confirmed → advanced")",
    R"("message":"signature received → advanced to broadcasting")",
    R"("message":"broadcast accepted → awaiting receipt")",
    R"("message":"refund triggered")",
    R"("message":"broadcast confirmed → swap completed")",
    R"("message":"refund completed")",
};
// The lines of a swap reaching its end.
constexpr std::string_view kEndLines[] = {
    R"("message":"broadcast confirmed → swap completed")",
    R"("message":"refund completed")",
};

struct Planned {
  SwapView swap;
  bool refund = false;  // funded on BASE_SEPOLIA, paid out from the unfunded release address
  std::string to, sender;
};

class PipelineCrash : public Pipeline {
 protected:
  // Kills the running service at the moment `at` picks; false when that moment did not come
  // within the safety net (the service is then killed at once).
  bool KillAtMoment(KillAt at, std::mt19937& rng) {
    const pid_t pid = bridge_->pid();
    const auto limit = std::chrono::seconds(30);
    bool hit = false;
    std::string what;
    switch (at) {
      case KillAt::kSigning: {
        const size_t before = mpc_.SignCount();
        testkit::FakeBehavior hang;
        hang.hang = true;
        mpc_.SetSign(hang);
        mpc_.RearmHangs();
        fund_wave_();
        // Only signature requests arrive once the swaps exist (no key is made any more).
        hit = mpc_.WaitForRequests(mpc_.KeygenCount() + before + 1) && mpc_.SignCount() > before;
        ::kill(pid, SIGKILL);
        mpc_.SetSign(testkit::FakeBehavior{});
        mpc_.ReleaseHangs();
        break;
      }
      case KillAt::kBeforeSend:
      case KillAt::kAfterSend: {
        KillRelay& relay =
            std::uniform_int_distribution<int>(0, 1)(rng) == 0 ? *source_relay_ : *dest_relay_;
        what = &relay == source_relay_.get() ? "source node" : "destination node";
        relay.Arm(pid, at == KillAt::kBeforeSend ? KillRelay::When::kBeforeSend
                                                 : KillRelay::When::kAfterSend);
        fund_wave_();
        hit = relay.WaitFired(limit);
        break;
      }
      case KillAt::kLogLine: {
        // Short of funds, a wave's payout may be refused: then only refunds follow.
        std::string_view line =
            kStepLines[std::uniform_int_distribution<size_t>(0, std::size(kStepLines) - 1)(rng)];
        if (partial_funding_ && (line == kStepLines[2] || line == kStepLines[4])) {
          line = kStepLines[3];
        }
        // Every swap signs and has its deposit confirmed; the other steps belong to one kind of
        // swap only, and a wave may hold one swap of each kind.
        const bool every_swap = line == kStepLines[0] || line == kStepLines[1];
        const int nth = every_swap ? std::uniform_int_distribution<int>(1, 2)(rng) : 1;
        int seen = 0;
        what = std::string(line) + " #" + std::to_string(nth);
        fund_wave_();
        hit = bridge_->WaitForStderrLine(
            [&](std::string_view l) {
              if (l.find(line) == std::string_view::npos || ++seen < nth) return false;
              ::kill(pid, SIGKILL);
              return true;
            },
            limit);
        break;
      }
      case KillAt::kAnyLine: {
        const int nth = std::uniform_int_distribution<int>(10, 80)(rng);
        int seen = 0;
        what = "line #" + std::to_string(nth);
        fund_wave_();
        hit = bridge_->WaitForStderrLine(
            [&](std::string_view) {
              if (++seen < nth) return false;
              ::kill(pid, SIGKILL);
              return true;
            },
            limit);
        break;
      }
    }
    if (!hit) {
      ::kill(pid, SIGKILL);
      std::printf("moment not reached: %s %s\n", kKillNames[static_cast<int>(at)], what.c_str());
    }
    return hit;
  }

  // Funds the next wave of swaps (their deposits arrive), once per round.
  void FundWave(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const Planned& p = planned_[i];
      const Ganache& node = p.refund ? *dest_ : *source_;
      ASSERT_TRUE(node.SetBalance(DepositAddressOf(p.swap), kAmountWeiHex));
    }
  }

  // Waits until every planned swap has ended (completed or refunded), reading the swaps again
  // after each end line of the service; false when a swap has not ended within the safety net.
  bool WaitForAllEnded(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t ends_seen = 0;
    for (;;) {
      size_t open = 0;
      for (const Planned& p : planned_) {
        const std::string status = GetSwap(p.swap.ID).Status;
        open += status == "completed" || status == "refunded" ? 0 : 1;
      }
      if (open == 0) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      size_t ends = 0;
      (void)bridge_->WaitForStderrLine(
          [&](std::string_view l) {
            for (std::string_view end : kEndLines) {
              if (l.find(end) != std::string_view::npos) return ++ends > ends_seen;
            }
            return false;
          },
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      ends_seen = ends;
    }
  }

  void RunWithKills(bool partial_funding);

  bool partial_funding_ = false;
  std::vector<Planned> planned_;
  std::unique_ptr<KillRelay> source_relay_, dest_relay_;
  std::function<void()> fund_wave_;
};

// The run: the swaps created, funded in waves, the service killed once per round and then run
// to the end; the ends checked on the nodes. With `partial_funding` the payout release address
// holds enough for a third of the payouts at first and for another third from the middle round
// on: payouts beyond its funds are refused, and each such swap ends paid or refunded, never both.
void PipelineCrash::RunWithKills(bool partial_funding) {
  partial_funding_ = partial_funding;
  const int kills = std::max(1, EnvInt("BRIDGE_PIPELINE_KILLS", 8));
  const unsigned seed = static_cast<unsigned>(EnvInt("BRIDGE_PIPELINE_SEED", 15));
  const size_t swaps = std::max<size_t>(30, 2 * static_cast<size_t>(kills));
  std::printf("kills=%d seed=%u swaps=%zu\n", kills, seed, swaps);
  std::mt19937 rng(seed);

  testkit::TempDir dir("pipeline-crash");
  const std::string data = "--data-dir=" + dir.path() + "/data";
  source_relay_ = std::make_unique<KillRelay>(*source_);
  dest_relay_ = std::make_unique<KillRelay>(*dest_);
  source_url_ = source_relay_->URL();
  dest_url_ = dest_relay_->URL();
  const std::vector<std::string> flags{data};

  // The swaps, alternating between the two kinds, so that every wave holds both.
  StartBridge(flags);
  for (size_t i = 0; i < swaps; ++i) {
    Planned p{.refund = i % 2 == 1, .to = FreshAddress(), .sender = FreshAddress()};
    p.swap = p.refund ? CreateSwap(p.to, p.sender, "ETH", "ETH", "BASE_SEPOLIA", "ETHEREUM_SEPOLIA")
                      : CreateSwap(p.to, p.sender);
    ASSERT_FALSE(p.swap.ID.empty());
    planned_.push_back(p);
  }
  const std::string payout_release = planned_[0].swap.ReleaseAddress;
  const std::string refund_release = planned_[1].swap.ReleaseAddress;
  for (const Planned& p : planned_) {
    ASSERT_EQ(p.swap.ReleaseAddress, p.refund ? refund_release : payout_release);
  }
  // Enough for every payout and its gas, or for a third of them; nothing on the other release
  // address.
  const txassembler::BigInt chunk =
      Wei(kAmount) * txassembler::BigInt(swaps / 6) + Wei(0.01);  // a third of the payouts
  ASSERT_TRUE(dest_->SetBalance(payout_release,
                                partial_funding ? HexOf(chunk) : "0x8ac7230489e80000"));  // 10
  auto top_up = [&] {
    std::optional<std::string> now = dest_->Balance(payout_release);
    ASSERT_TRUE(now.has_value());
    ASSERT_TRUE(dest_->SetBalance(payout_release, HexOf(FromHex(*now) + chunk)));
  };

  std::string logs;
  std::map<std::string, int> fired;
  int missed = 0;
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) StartBridge(flags);
    if (partial_funding && round == kills / 2) top_up();
    const size_t from = swaps * round / kills, to = swaps * (round + 1) / kills;
    bool funded = false;
    fund_wave_ = [&] {
      if (!funded) FundWave(from, to);
      funded = true;
    };
    const auto at = static_cast<KillAt>(std::uniform_int_distribution<int>(0, 4)(rng));
    const bool hit = KillAtMoment(at, rng);
    fund_wave_();
    EXPECT_EQ(bridge_->Wait(), 128 + SIGKILL);
    logs += bridge_->Stderr();
    bridge_.reset();
    ++fired[kKillNames[static_cast<int>(at)]];
    missed += hit ? 0 : 1;
  }
  std::printf("kills:");
  for (const auto& [name, n] : fired) std::printf(" %s=%d", name.c_str(), n);
  std::printf(" (moment not reached: %d)\n", missed);

  // The last run, without kills, takes every swap to its end.
  StartBridge(flags);
  const bool ended = WaitForAllEnded(std::chrono::seconds(120));
  logs += bridge_->Stderr();
  EXPECT_TRUE(ended) << "swaps still open";

  // A refund mined on `node` from the swap's deposit address back to its sender, once (the whole
  // deposit less the gas of a plain transfer), with no payout on `other`; returns the refund.
  auto refunded_once = [](Ganache& node, Ganache& other, const Planned& p, const SwapView& s,
                          const std::string& deposit) {
    EXPECT_EQ(node.ReceiptStatus(s.RefundTxHash), "0x1");
    MinedTxView tx = MinedTx(node, s.RefundTxHash);
    EXPECT_EQ(tx.From, core::ToLower(deposit));
    EXPECT_EQ(tx.To, core::ToLower(p.sender));
    EXPECT_EQ(node.TransactionCount(deposit), "0x1") << "one refund mined";
    auto gas_price = Ganache::ResultString(node.Call("eth_gasPrice"));
    EXPECT_TRUE(gas_price.has_value());
    EXPECT_EQ(node.Balance(p.sender),
              HexOf(FromHex(kAmountWeiHex) -
                    FromHex(gas_price.value_or("0x0")) * txassembler::BigInt(21000)))
        << "paid back exactly once";
    EXPECT_EQ(other.Balance(p.to), "0x0") << "no payout as well";
    return tx;
  };
  size_t payouts = 0, refunded_payouts = 0;
  std::set<std::string> nonces;
  for (const Planned& p : planned_) {
    SCOPED_TRACE(p.swap.ID + (p.refund ? " (refund)" : " (payout)"));
    const SwapView s = GetSwap(p.swap.ID);
    const std::string deposit = DepositAddressOf(p.swap);
    if (!p.refund && partial_funding && s.Status == "refunded") {
      // Refused for want of funds and refunded on the source node; never paid as well.
      EXPECT_EQ(s.DestTxHash, "");
      ASSERT_FALSE(s.RefundTxHash.empty());
      refunded_once(*source_, *dest_, p, s, deposit);
      ++refunded_payouts;
    } else if (!p.refund) {
      EXPECT_EQ(s.Status, "completed") << s.LastError;
      ASSERT_FALSE(s.DestTxHash.empty());
      EXPECT_EQ(dest_->ReceiptStatus(s.DestTxHash), "0x1");
      const MinedTxView tx = MinedTx(*dest_, s.DestTxHash);
      EXPECT_EQ(tx.From, core::ToLower(payout_release));
      EXPECT_EQ(tx.To, core::ToLower(p.to));
      EXPECT_EQ(tx.Value, HexOf(Wei(s.ReceiveAmount)));
      EXPECT_TRUE(nonces.insert(tx.Nonce).second) << "nonce " << tx.Nonce << " twice";
      EXPECT_EQ(dest_->Balance(p.to), HexOf(Wei(s.ReceiveAmount))) << "paid exactly once";
      EXPECT_EQ(s.RefundTxHash, "");
      EXPECT_EQ(source_->Balance(p.sender), "0x0");
      EXPECT_EQ(source_->TransactionCount(deposit), "0x0") << "the deposit stays";
      ++payouts;
    } else {
      EXPECT_EQ(s.Status, "refunded") << s.LastError;
      EXPECT_EQ(s.DestTxHash, "");
      ASSERT_FALSE(s.RefundTxHash.empty());
      EXPECT_EQ(refunded_once(*dest_, *source_, p, s, deposit).Nonce, "0x0");
    }
  }
  // Nothing else left the release addresses: one mined payout per completed swap.
  EXPECT_EQ(dest_->TransactionCount(payout_release), HexOf(txassembler::BigInt(payouts)));
  EXPECT_EQ(source_->TransactionCount(refund_release), "0x0");

  std::printf("payouts: %zu completed, %zu refunded\n", payouts, refunded_payouts);
  std::printf("recoveries: signing=%zu refund=%zu recorded-refund-resent=%zu payout-found=%zu\n",
              Count(logs, "abandoned signing claim → signing again"),
              Count(logs, "abandoned refund claim → refunding again"),
              Count(logs, "recorded refund unknown to the node → sending it again"),
              Count(logs, "payout found on the chain before sending"));
  if (HasFailure()) std::printf("%s\n", logs.c_str());
}

TEST_F(PipelineCrash, EverySwapEndsOnceWithItsPaymentOnTheNodesDespiteKills) {
  RunWithKills(/*partial_funding=*/false);
}

TEST_F(PipelineCrash, PayoutsBeyondTheFundsEndPaidOrRefundedOnceDespiteKills) {
  RunWithKills(/*partial_funding=*/true);
}

}  // namespace
