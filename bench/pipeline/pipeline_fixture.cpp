/*
 * Sets up a complete bridge in one process so that a single driver tick can be timed alone. The
 * constructor fills a store with pending swaps and wires the drivers to it, with fakes that all
 * report to one shared FakeTime. The drivers hand swaps to each other only through the status kept
 * in the store: PrepareFor runs the earlier drivers until the swaps reach the wanted stage, Tick
 * then times that stage's driver, and Count shows whether the swaps arrived. PrepareFor therefore
 * has to come before Tick for any stage past the deposit.
 */
#include "bench/pipeline/pipeline_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "core/context.h"
#include "internal/tokens/registry.h"
#include "internal/txassembler/networks.h"
#include "log/writer.h"

namespace pipebench {
namespace {

constexpr uint64_t kWalletEpochMs = 1772593567000;  // wallet ids carry a Unix time in ms

// The buffer fits "0x", 40 zero-padded hex digits and the terminating NUL: 2 + 40 + 1 = 43. For
// example, 0xd00001 becomes "0x", 34 zeros and "d00001".
std::string Address(uint64_t v) {
  char buf[43];
  std::snprintf(buf, sizeof buf, "0x%040llx", static_cast<unsigned long long>(v));
  return buf;
}

// A swap as POST /v1/bridge/swaps with "use_deposit_address": true stores it.
// `senders`: how many release addresses pay the swaps (swap i is paid by address i mod senders).
bridge::Swap NewSwap(uint64_t i, uint64_t senders) {
  bridge::Swap s;
  s.Amount = 0.05;
  s.SourceNetwork = "ETHEREUM_SEPOLIA";
  s.SourceAsset = "ETH";
  s.DestinationNetwork = "BASE_SEPOLIA";
  s.DestinationAsset = "ETH";
  // Each role counts up from its own base, so addresses stay distinct across roles for the
  // benchmark's sizes. The closest bases, 0xd00000 here and 0xde0000 for deposits, are 917,504
  // apart; more swaps than that would make them overlap.
  s.DestinationAddress = Address(0xd00000 + i);
  s.Sender = Address(0x5e0000 + i);
  s.UseDepositAddress = true;
  // The amount less the service fee: 0.05 - 0.00015 = 0.04985.
  s.ReceiveAmount = 0.04985;
  s.MinReceiveAmount = 0.0496;
  s.ServiceFee = 0.00015;
  // The wallet id and its address are joined by "###". Adding i to the epoch gives each swap its
  // own deposit wallet, whereas the release wallet id below is the same for all of them.
  s.DepositAddress = "bridge-ethereum_sepolia-" + std::to_string(kWalletEpochMs + i) + "###" +
                     Address(0xde0000 + i);
  s.ReleaseWalletID = "bridge-base_sepolia-" + std::to_string(kWalletEpochMs);
  // senders must not be 0, or the modulo is undefined; the constructor raises 0 to 1. With 16
  // senders, swaps 0 and 16 share an address.
  s.ReleaseAddress = Address(0x4e1ea5e + i % senders);
  return s;
}

logging::Logger DroppingLogger() {
  return logging::NewWithWriter(std::make_shared<logging::DiscardWriter>(), "service",
                                "orvo-bridge");
}

// The service's assembler: the default networks, and the token registry's lookup (which knows
// each network's native coin; without it no payout of a named asset is built).
std::shared_ptr<txassembler::Assembler> NewAssembler(const txassembler::Provider* provider) {
  auto a = std::make_shared<txassembler::Assembler>();
  a->Provider = provider;
  a->Networks = txassembler::DefaultNetworks();
  // The closure holds the registry itself, so the lookup keeps working for as long as the
  // assembler does.
  a->Tokens = [registry = tokens::DefaultRegistry()](
                  std::string_view network,
                  std::string_view asset) -> std::optional<txassembler::TokenInfo> {
    auto info = tokens::Lookup(registry.get(), network, asset);
    if (!info) return std::nullopt;
    return txassembler::TokenInfo{.Contract = info->Contract, .Decimals = info->Decimals};
  };
  return a;
}

}  // namespace

bridge::SwapStatus ListedStatus(Stage stage) {
  switch (stage) {
    case Stage::kDeposit:
      return bridge::SwapStatus::kUserDepositPending;
    case Stage::kSigning:
      return bridge::SwapStatus::kBridgeTransferPending;
    case Stage::kBroadcast:
    case Stage::kRefund:
    // Both refund stages list the same status as the broadcast stage; what sets kRefund apart is
    // the error recorded on its swaps, not their status.
    case Stage::kRefundScan:
      return bridge::SwapStatus::kBridgeTransferPendingBroadcasting;
  }
  return bridge::SwapStatus::kUnset;
}

bridge::SwapStatus TargetStatus(Stage stage) {
  switch (stage) {
    case Stage::kDeposit:
      return bridge::SwapStatus::kBridgeTransferPending;
    case Stage::kSigning:
      return bridge::SwapStatus::kBridgeTransferPendingBroadcasting;
    case Stage::kBroadcast:
      return bridge::SwapStatus::kCompleted;
    case Stage::kRefund:
      return bridge::SwapStatus::kRefunded;
    case Stage::kRefundScan:
      // Same as the listed status: a full count after this tick shows that the refund driver left
      // every swap where it was.
      return bridge::SwapStatus::kBridgeTransferPendingBroadcasting;
  }
  return bridge::SwapStatus::kUnset;
}

// The initializers rely on the declaration order in the header: fake_time_ comes before provider_,
// and provider_ before assembler_. The assembler is given a bare pointer to the provider, which
// the fixture keeps alive by holding both.
Pipeline::Pipeline(int n, BalanceSource balances, Tuning tuning)
    : n_(n),
      tuning_(tuning),
      log_(DroppingLogger()),
      provider_(std::make_shared<TimedProvider>(fake_time_)),
      assembler_(NewAssembler(provider_.get())) {
  for (int i = 0; i < n; ++i) {
    bridge::Swap s = NewSwap(static_cast<uint64_t>(i), std::max<uint64_t>(tuning_.senders, 1));
    if (core::Error err = store_->Create(core::Context::Background(), &s)) {
      core::Fatal("pipeline fixture: create swap: " + err.Message());
    }
  }
  const core::Duration interval = std::chrono::seconds(1);  // unused: ticks are called directly
  watcher_ = std::make_shared<bridge::DepositWatcher>(
      store_, std::make_shared<TimedChecker>(fake_time_), interval, log_);
  auto signer = std::make_shared<TimedSigner>(fake_time_);
  signing_ = std::make_shared<bridge::SigningDriver>(store_, signer, interval, log_, assembler_);
  auto ok = std::make_shared<TimedBroadcaster>(fake_time_, false);
  broadcast_ = std::make_shared<bridge::BroadcastDriver>(
      store_, ok, interval, log_, bridge::kPerBroadcastTimeout, core::Now, locks_);
  // Differs from broadcast_ only in its broadcaster, built with true instead of false. It shares
  // the store and locks, and only PrepareFor runs it.
  failing_broadcast_ = std::make_shared<bridge::BroadcastDriver>(
      store_, std::make_shared<TimedBroadcaster>(fake_time_, true), interval, log_,
      bridge::kPerBroadcastTimeout, core::Now, locks_);
  bridge::RefundSettings settings{
      .interval = interval,
      .refund_after = bridge::kDefaultRefundAfter,
      .http_client = balances.client,
      // The broadcast failures happened "now": the refund driver's clock is an hour later.
      .clock = [] { return core::Now().Add(std::chrono::hours(1)); },
      .locks = locks_,
  };
  if (balances.rpc_url.empty()) {
    settings.balances = std::make_shared<TimedBalances>(fake_time_);
  } else {
    // The key has to match the SourceNetwork given in NewSwap. On this path settings.balances
    // stays unset and TimedBalances is not created, so it adds nothing to the fake time.
    settings.rpc_overrides["ETHEREUM_SEPOLIA"] = balances.rpc_url;
  }
  refund_ = std::make_shared<bridge::RefundDriver>(store_, signer, ok, assembler_,
                                                   std::move(settings), log_);
  for (bridge::DriverLoop* d :
       std::initializer_list<bridge::DriverLoop*>{watcher_.get(), signing_.get(), broadcast_.get(),
                                                  failing_broadcast_.get(), refund_.get()}) {
    d->SetConcurrency(tuning_.concurrency);
  }
}

bridge::DriverLoop& Pipeline::Driver(Stage stage) {
  switch (stage) {
    case Stage::kDeposit:
      return *watcher_;
    case Stage::kSigning:
      return *signing_;
    case Stage::kBroadcast:
      return *broadcast_;
    case Stage::kRefund:
    case Stage::kRefundScan:
      return *refund_;
  }
  core::Fatal("pipeline fixture: unknown stage");
}

bool Pipeline::PrepareFor(Stage stage) {
  const core::Context ctx = core::Context::Background();
  if (stage == Stage::kDeposit) return Count(ListedStatus(stage)) == static_cast<size_t>(n_);
  // Order matters, as each driver picks up the status the previous one leaves. kBroadcast and
  // kRefundScan stop after signing, while kRefund needs one more tick that fails.
  watcher_->Tick(ctx);
  if (stage != Stage::kSigning) signing_->Tick(ctx);
  // The refund stage's swaps carry the node's "insufficient funds" refusal.
  if (stage == Stage::kRefund) failing_broadcast_->Tick(ctx);
  return Count(ListedStatus(stage)) == static_cast<size_t>(n_);
}

TickCost Pipeline::Tick(Stage stage) {
  bridge::DriverLoop& d = Driver(stage);
  const core::Context ctx = core::Context::Background();
  // Clears the fake time gathered by the preparing ticks, which would otherwise be charged to this
  // one. The reset and the delay both come before the clock starts, so they are not part of
  // wall_ns.
  fake_time_->Reset();
  fake_time_->SetDelay(tuning_.upstream_delay);
  const auto start = std::chrono::steady_clock::now();
  d.Tick(ctx);
  const auto end = std::chrono::steady_clock::now();
  // Back to zero, so the delay applies to the timed tick alone and later preparing ticks run at
  // full speed.
  fake_time_->SetDelay(std::chrono::nanoseconds(0));
  return TickCost{.wall_ns = (end - start).count(), .fake_ns = fake_time_->ns()};
}

size_t Pipeline::Count(bridge::SwapStatus status) const {
  bridge::SwapFilter f;
  f.Status = status;
  auto listed = store_->List(core::Context::Background(), f);
  // A failed listing counts as 0, which callers comparing against a nonzero n see as swaps that
  // did not arrive.
  return listed ? listed->size() : 0;
}

}  // namespace pipebench
