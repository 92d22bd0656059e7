#pragma once
// In-process fakes of the drivers' collaborators for the pipeline benchmarks, each answering at
// once with a fixed valid value and adding the time spent inside it to a shared FakeTime, so that
// a benchmark can subtract the fakes' share and show the drivers' own cost.
//
//   deposit checker: always "enough";  provider: nonce 7, gas price 1 gwei;  balances: 1 ETH;
//   signer: r = s = 1, v = 0 (a signature Finalize accepts);  broadcaster: a fixed hash, or a
//   fixed "insufficient funds" error (to prepare the refund stage); every accepted payout is
//   mined at once with success.
//
// The time measured includes one steady_clock read of the two around each call. A FakeTime can
// also hold every answer back for a while (SetDelay: an upstream tens of ms away); a call whose
// context ends while it waits fails with the context's error.
// Thread safety: the fakes are safe for concurrent use (FakeTime holds atomics).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bench/pipeline/upstream_fakes.h"
#include "internal/txassembler/assembler.h"
#include "service/drivers/broadcast_driver.h"
#include "service/drivers/deposit_watcher.h"
#include "service/drivers/mpc_signer.h"
#include "service/drivers/refund_balance.h"

namespace pipebench {

// Nanoseconds spent inside the fakes.
class FakeTime {
 public:
  // Adds the lifetime of the scope to the total.
  class Scope {
   public:
    explicit Scope(FakeTime& t) : t_(t), start_(std::chrono::steady_clock::now()) {}
    ~Scope() {
      t_.ns_.fetch_add((std::chrono::steady_clock::now() - start_).count(),
                       std::memory_order_relaxed);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    FakeTime& t_;
    std::chrono::steady_clock::time_point start_;
  };

  int64_t ns() const { return ns_.load(std::memory_order_relaxed); }
  void Reset() { ns_.store(0, std::memory_order_relaxed); }

  // How long every fake waits before it answers (0: at once).
  void SetDelay(std::chrono::nanoseconds d) {
    delay_ns_.store(d.count(), std::memory_order_relaxed);
  }

  // Waits the delay; the context's error when it ended first.
  core::Error Answer(const core::Context& ctx) const {
    const int64_t d = delay_ns_.load(std::memory_order_relaxed);
    if (d <= 0) return {};
    return ctx.WaitFor(std::chrono::nanoseconds(d));
  }

 private:
  std::atomic<int64_t> ns_{0};
  std::atomic<int64_t> delay_ns_{0};
};

class TimedChecker final : public bridge::DepositChecker {
 public:
  explicit TimedChecker(std::shared_ptr<FakeTime> t) : t_(std::move(t)) {}
  core::Result<bool> Check(const core::Context& ctx,
                           const depositcheck::CheckParams&) const override {
    FakeTime::Scope s(*t_);
    if (core::Error err = t_->Answer(ctx)) return core::Fail(err);
    return true;
  }

 private:
  const std::shared_ptr<FakeTime> t_;
};

class TimedProvider final : public txassembler::Provider {
 public:
  explicit TimedProvider(std::shared_ptr<FakeTime> t) : t_(std::move(t)) {}
  core::Result<uint64_t> PendingNonce(const core::Context& ctx, std::string_view,
                                      std::string_view) const override {
    FakeTime::Scope s(*t_);
    if (core::Error err = t_->Answer(ctx)) return core::Fail(err);
    return uint64_t{7};
  }
  core::Result<txassembler::BigInt> SuggestGasPrice(const core::Context& ctx,
                                                    std::string_view) const override {
    FakeTime::Scope s(*t_);
    if (core::Error err = t_->Answer(ctx)) return core::Fail(err);
    return txassembler::BigInt(1000000000);
  }

 private:
  const std::shared_ptr<FakeTime> t_;
};

class TimedSigner final : public bridge::MPCSigner {
 public:
  explicit TimedSigner(std::shared_ptr<FakeTime> t) : t_(std::move(t)) {}
  core::Result<mchain::SignResult> SignForWallet(const core::Context& ctx, std::string_view,
                                                 std::string_view) const override {
    FakeTime::Scope s(*t_);
    if (core::Error err = t_->Answer(ctx)) return core::Fail(err);
    return mchain::SignResult{.Signature = sig_, .SessionID = "bench-session"};
  }

 private:
  const std::shared_ptr<FakeTime> t_;
  const std::string sig_ = FakeSignature();
};

class TimedBalances final : public bridge::BalanceReader {
 public:
  explicit TimedBalances(std::shared_ptr<FakeTime> t) : t_(std::move(t)) {}
  core::Result<txassembler::BigInt> Fetch(const core::Context& ctx, std::string_view,
                                          std::string_view) const override {
    FakeTime::Scope s(*t_);
    if (core::Error err = t_->Answer(ctx)) return core::Fail(err);
    return txassembler::BigInt(1000000000000000000);  // 1 ETH
  }

 private:
  const std::shared_ptr<FakeTime> t_;
};

class TimedBroadcaster final : public bridge::Broadcaster {
 public:
  // `fail`: every broadcast is refused with the node's "insufficient funds" error.
  TimedBroadcaster(std::shared_ptr<FakeTime> t, bool fail) : t_(std::move(t)), fail_(fail) {}
  core::Result<broadcast::BroadcastResult> Broadcast(const core::Context& ctx, std::string_view,
                                                     std::string_view) const override {
    FakeTime::Scope s(*t_);
    if (core::Error err = t_->Answer(ctx)) return core::Fail(err);
    if (fail_) {
      return core::Fail(core::New(
          "broadcast: eth_sendRawTransaction rpc -32000: insufficient funds for gas * price + "
          "value"));
    }
    return broadcast::BroadcastResult{hash_};
  }
  // Every accepted payout is mined at once, with success, in the head block; any other hash (a
  // payout looked up by its own hash before it is sent) is unknown.
  core::Result<std::optional<broadcast::Receipt>> TransactionReceipt(
      const core::Context&, std::string_view, std::string_view tx_hash) const override {
    FakeTime::Scope s(*t_);
    if (tx_hash != hash_) return std::optional<broadcast::Receipt>();
    return std::optional<broadcast::Receipt>(broadcast::Receipt{.Success = true, .BlockNumber = 1});
  }
  core::Result<uint64_t> BlockNumber(const core::Context&, std::string_view) const override {
    FakeTime::Scope s(*t_);
    return uint64_t{1};
  }
  core::Result<bool> KnowsTransaction(const core::Context&, std::string_view,
                                      std::string_view tx_hash) const override {
    FakeTime::Scope s(*t_);
    return tx_hash == hash_;
  }

 private:
  const std::shared_ptr<FakeTime> t_;
  const bool fail_;
  const std::string hash_ = "0x" + std::string(62, '0') + "ab";
};

}  // namespace pipebench
