#pragma once
// Test helpers for the drivers: a swap store over the in-memory one with hooks (fail listing,
// change a swap between listing and patching, block inside List), a captured logger, a fixed
// clock, programmable fakes of the broadcaster, the signing service and the nonce/gas price
// provider that record their calls, and a rendezvous that holds callers until a group of them
// has arrived (to see a driver work on several swaps at once without sleeping).
//
// Thread safety: the hooks and answers are set before the fakes are shared; the store itself is
// as safe as InMemoryStore. The fakes record calls under a lock of their own, so a tick may call
// them from several threads; a test reads the records once those calls have returned (after the
// tick). The hooks run on the calling thread and must be as safe as the test needs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
  std::atomic<int> patches{0};
  // What Shared answers (a store other processes work on too).
  bool shared = false;

  InMemoryStore& inner() { return inner_; }
  bool Shared() const override { return shared; }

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

// Holds each caller of Arrive until `size` callers are there, then lets the whole group go on
// (the next caller starts a new group). A caller left waiting for `bound` gives up and the
// rendezvous counts as broken: the bound only keeps a failing test from hanging.
class Rendezvous {
 public:
  explicit Rendezvous(size_t size, std::chrono::seconds bound = std::chrono::seconds(20))
      : size_(size), bound_(bound) {}

  void Arrive() {
    std::unique_lock lock(mu_);
    const uint64_t group = groups_;
    if (++waiting_ == size_) {
      waiting_ = 0;
      ++groups_;
      cv_.notify_all();
      return;
    }
    if (!cv_.wait_for(lock, bound_, [&] { return groups_ != group; })) {
      broken_ = true;
      --waiting_;
    }
  }

  // How many full groups went on.
  uint64_t groups() const {
    std::lock_guard lock(mu_);
    return groups_;
  }
  bool broken() const {
    std::lock_guard lock(mu_);
    return broken_;
  }

 private:
  const size_t size_;
  const std::chrono::seconds bound_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t waiting_ = 0;   // guarded by mu_
  uint64_t groups_ = 0;  // guarded by mu_
  bool broken_ = false;  // guarded by mu_
};

// Counts the callers inside a scope at once and the most there ever were.
class InFlight {
 public:
  class Scope {
   public:
    explicit Scope(InFlight& f) : f_(f) {
      const int now = f_.now_.fetch_add(1) + 1;
      int most = f_.most_.load();
      while (now > most && !f_.most_.compare_exchange_weak(most, now)) {
      }
    }
    ~Scope() { f_.now_.fetch_sub(1); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    InFlight& f_;
  };
  int most() const { return most_.load(); }

 private:
  std::atomic<int> now_{0};
  std::atomic<int> most_{0};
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
    {
      std::lock_guard lock(mu_);
      calls.push_back({std::string(network), std::string(raw)});
      deadline = ctx.Deadline();
    }
    if (on_call) on_call();
    if (answer && mine_on_accept) {
      std::lock_guard lock(mu_);
      receipts[answer->TxHash] =
          broadcast::Receipt{.Success = true, .BlockNumber = head.value_or(0)};
    }
    return answer;
  }
  core::Result<std::optional<broadcast::Receipt>> TransactionReceipt(
      const core::Context&, std::string_view, std::string_view tx_hash) const override {
    std::lock_guard lock(mu_);
    receipt_lookups.emplace_back(tx_hash);
    if (receipt_error) return core::Fail(receipt_error);
    auto it = receipts.find(std::string(tx_hash));
    if (it == receipts.end()) return std::optional<broadcast::Receipt>();
    return std::optional<broadcast::Receipt>(it->second);
  }
  core::Result<uint64_t> BlockNumber(const core::Context&, std::string_view) const override {
    std::lock_guard lock(mu_);
    ++head_lookups;
    return head;
  }
  core::Result<bool> KnowsTransaction(const core::Context&, std::string_view,
                                      std::string_view tx_hash) const override {
    std::lock_guard lock(mu_);
    pool_lookups.emplace_back(tx_hash);
    const std::string h(tx_hash);
    return pool.contains(h) || receipts.contains(h);
  }

 private:
  mutable std::mutex mu_;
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
    {
      std::lock_guard lock(mu_);
      calls.push_back({std::string(wallet_id), std::string(message_hex)});
      deadline = ctx.Deadline();
    }
    if (on_call) on_call();
    return answer;
  }

 private:
  mutable std::mutex mu_;
};

class FakeProvider final : public txassembler::Provider {
 public:
  core::Result<uint64_t> nonce = uint64_t{3};
  core::Result<txassembler::BigInt> gas_price = txassembler::BigInt(1000000000);
  mutable std::vector<std::string> nonce_addresses;

  core::Result<uint64_t> PendingNonce(const core::Context&, std::string_view,
                                      std::string_view address) const override {
    std::lock_guard lock(mu_);
    nonce_addresses.emplace_back(address);
    return nonce;
  }
  core::Result<txassembler::BigInt> SuggestGasPrice(const core::Context&,
                                                    std::string_view) const override {
    return gas_price;
  }

 private:
  mutable std::mutex mu_;
};

}  // namespace bridge::testing
