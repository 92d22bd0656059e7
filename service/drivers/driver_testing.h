#pragma once
// Test helpers for the drivers: a swap store over the in-memory one with hooks (fail listing,
// change a swap between listing and patching, block inside List), a captured logger, a fixed
// clock, and programmable fakes of the broadcaster, the signing service and the nonce/gas price
// provider that record their calls.
//
// Thread safety: the hooks and answers are set before the fakes are shared; the store itself is
// as safe as InMemoryStore. The fakes record calls without locks: a test calls them from one
// thread at a time (threads handing over through a join or a lock).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/time.h"
#include "internal/txassembler/assembler.h"
#include "log/capture_writer.h"
#include "log/logger.h"
#include "service/drivers/broadcast_driver.h"
#include "service/drivers/mpc_signer.h"
#include "service/store/swap_store.h"

namespace bridge::testing {

// The log texts and keys of a driver that exists only in tests.
inline constexpr DriverShape kTestDriverShape{
    .status = SwapStatus::kCompleted,
    .started = "test driver started",
    .stopped = "test driver stopped",
    .list_failed = "test driver: list swaps",
    .tick = "test driver tick",
    .tick_count_key = "count",
    .setting_key = "per_item_timeout",
    .running_key = "test_driver",
    .stats_key = "test_stats",
};

// The fixed instant the tests' clocks return: 2026-03-04T05:06:07.5+02:00.
inline core::Time FixedTime() { return core::Time::FromUnix(1772593567, 500000000, 7200); }

class HookStore final : public SwapStore {
 public:
  HookStore() : inner_(FixedTime, randSwapID) {}

  // Called at the start of every List; a non-null result fails the List.
  std::function<core::Error()> on_list;
  // Called after every successful List, before its result is returned.
  std::function<void()> after_list;
  // Called before every Patch with the swap id (may change the store through `inner()`).
  std::function<void(const std::string&)> before_patch;
  // Fails every Patch with this error when set.
  core::Error patch_error;
  int patches = 0;

  InMemoryStore& inner() { return inner_; }

  // Stores `s` (a copy) and returns its id.
  std::string Add(Swap s) {
    if (core::Error err = inner_.Create(core::Context(), &s)) core::Fatal(err.Message());
    return s.ID;
  }
  Swap MustGet(const std::string& id) {
    auto s = inner_.Get(core::Context(), id);
    if (!s) core::Fatal(s.error().Message());
    return *s;
  }
  void SetStatus(const std::string& id, SwapStatus status) {
    (void)inner_.Patch(core::Context(), id, [&](Swap& s) { s.Status = status; });
  }

  core::Error Create(const core::Context& ctx, Swap* swap) override {
    return inner_.Create(ctx, swap);
  }
  core::Result<Swap> Get(const core::Context& ctx, std::string_view id) override {
    return inner_.Get(ctx, id);
  }
  core::Result<std::vector<Swap>> List(const core::Context& ctx,
                                       const SwapFilter& filter) override {
    if (on_list) {
      if (core::Error err = on_list()) return core::Fail(err);
    }
    auto listed = inner_.List(ctx, filter);
    if (listed && after_list) after_list();
    return listed;
  }
  core::Result<Swap> Patch(const core::Context& ctx, std::string_view id,
                           const SwapChange& change) override {
    ++patches;
    if (before_patch) before_patch(std::string(id));
    if (patch_error) return core::Fail(patch_error);
    return inner_.Patch(ctx, id, change);
  }

 private:
  InMemoryStore inner_;
};

// A logger whose lines are kept, with the time fixed.
struct CapturedLog {
  std::shared_ptr<logging::CaptureWriter> out = std::make_shared<logging::CaptureWriter>();
  logging::Logger log = logging::NewWithWriter(out).WithClock(FixedTime);

  // The lines containing `needle`.
  std::vector<std::string> With(std::string_view needle) const {
    std::vector<std::string> found;
    for (const std::string& l : out->Lines()) {
      if (l.find(needle) != std::string::npos) found.push_back(l);
    }
    return found;
  }
};

// A node for the broadcast driver: broadcasts answer `answer` (by default it accepts, with hash
// "0xhash", and, with `mine_on_accept`, mines what it accepts at once: a successful receipt in
// block `head`), receipts come from `receipts`, and the pool is `pool` (hashes known without a
// receipt).
class FakeBroadcaster final : public Broadcaster {
 public:
  core::Result<broadcast::BroadcastResult> answer = broadcast::BroadcastResult{"0xhash"};
  struct Call {
    std::string network, raw;
  };
  mutable std::vector<Call> calls;
  mutable std::optional<core::Context::Clock::time_point> deadline;
  std::function<void()> on_call;

  bool mine_on_accept = true;
  mutable std::map<std::string, broadcast::Receipt> receipts;
  mutable std::set<std::string> pool;
  core::Result<uint64_t> head = uint64_t{100};
  core::Error receipt_error;  // fails every receipt lookup when set
  mutable std::vector<std::string> receipt_lookups, pool_lookups;
  mutable int head_lookups = 0;

  core::Result<broadcast::BroadcastResult> Broadcast(const core::Context& ctx,
                                                     std::string_view network,
                                                     std::string_view raw) const override {
    calls.push_back({std::string(network), std::string(raw)});
    deadline = ctx.Deadline();
    if (on_call) on_call();
    if (answer && mine_on_accept) {
      receipts[answer->TxHash] =
          broadcast::Receipt{.Success = true, .BlockNumber = head.value_or(0)};
    }
    return answer;
  }
  core::Result<std::optional<broadcast::Receipt>> TransactionReceipt(
      const core::Context&, std::string_view, std::string_view tx_hash) const override {
    receipt_lookups.emplace_back(tx_hash);
    if (receipt_error) return core::Fail(receipt_error);
    auto it = receipts.find(std::string(tx_hash));
    if (it == receipts.end()) return std::optional<broadcast::Receipt>();
    return std::optional<broadcast::Receipt>(it->second);
  }
  core::Result<uint64_t> BlockNumber(const core::Context&, std::string_view) const override {
    ++head_lookups;
    return head;
  }
  core::Result<bool> KnowsTransaction(const core::Context&, std::string_view,
                                      std::string_view tx_hash) const override {
    pool_lookups.emplace_back(tx_hash);
    const std::string h(tx_hash);
    return pool.contains(h) || receipts.contains(h);
  }
};

class FakeSigner final : public MPCSigner {
 public:
  core::Result<mchain::SignResult> answer = mchain::SignResult{
      .Signature = "0x" + std::string(63, '0') + "1" + std::string(63, '0') + "1" + "00",
      .SessionID = "session-7"};
  struct Call {
    std::string wallet_id, message;
  };
  mutable std::vector<Call> calls;
  mutable std::optional<core::Context::Clock::time_point> deadline;
  std::function<void()> on_call;

  core::Result<mchain::SignResult> SignForWallet(const core::Context& ctx,
                                                 std::string_view wallet_id,
                                                 std::string_view message_hex) const override {
    calls.push_back({std::string(wallet_id), std::string(message_hex)});
    deadline = ctx.Deadline();
    if (on_call) on_call();
    return answer;
  }
};

class FakeProvider final : public txassembler::Provider {
 public:
  core::Result<uint64_t> nonce = uint64_t{3};
  core::Result<txassembler::BigInt> gas_price = txassembler::BigInt(1000000000);
  mutable std::vector<std::string> nonce_addresses;

  core::Result<uint64_t> PendingNonce(const core::Context&, std::string_view,
                                      std::string_view address) const override {
    nonce_addresses.emplace_back(address);
    return nonce;
  }
  core::Result<txassembler::BigInt> SuggestGasPrice(const core::Context&,
                                                    std::string_view) const override {
    return gas_price;
  }
};

}  // namespace bridge::testing
