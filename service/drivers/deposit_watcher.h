#pragma once
// The deposit watcher: moves a swap from "user_deposit_pending" to "bridge_transfer_pending" once
// its deposit address holds the swap's amount.
//
// Each tick lists every "user_deposit_pending" swap and, for each one with a deposit address, a
// source network, a source asset and a positive amount, asks the deposit checker (under a
// per-check timeout) whether the deposit is there. A sufficient deposit advances the swap through
// a guarded Patch: only when the stored swap is still "user_deposit_pending" with the same
// deposit terms that were checked (network, asset, address, amount) does it become
// "bridge_transfer_pending" with "deposited_amount" = the required amount and "last_error" /
// "last_error_at" cleared; a swap changed in the meantime (e.g. an operator reset) is left alone.
// Check errors are counted and the swap is checked again on the next tick.
//
// Thread safety: see driver_loop.h. The checker must be safe for concurrent use (the HTTP
// handlers share it).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "core/context.h"
#include "core/error.h"
#include "internal/depositcheck/client.h"
#include "internal/json/fields.h"
#include "service/drivers/driver_loop.h"

namespace bridge {

inline constexpr core::Duration kDefaultWatcherInterval = std::chrono::seconds(15);
inline constexpr core::Duration kPerCheckTimeout = std::chrono::seconds(8);

// Does the address hold at least the required amount? (true, false, or an error when the question
// could not be answered.) Thread safety: implementations are safe for concurrent use.
class DepositChecker {
 public:
  virtual ~DepositChecker() = default;
  virtual core::Result<bool> Check(const core::Context& ctx,
                                   const depositcheck::CheckParams& params) const = 0;
};

// The deposit checker over the service's depositcheck client. REQUIRES: `client` is not null.
std::shared_ptr<const DepositChecker> NewDepositChecker(
    std::shared_ptr<const depositcheck::Client> client);

// The watcher's counters; JSON keys in this order.
struct WatcherStats {
  uint64_t Ticks = 0;
  uint64_t Checks = 0;
  uint64_t Advances = 0;
  uint64_t CheckErrors = 0;
  uint64_t ListErrors = 0;
  bool operator==(const WatcherStats&) const = default;
};

// The address part of a stored "deposit_address" (wallet id, "###", address): the text after the
// first "###", or the whole value when it holds none.
std::string_view extractDepositAddress(std::string_view stored);

class DepositWatcher final : public DriverLoop {
 public:
  // A non-positive `interval` becomes kDefaultWatcherInterval, a non-positive
  // `per_check_timeout` kPerCheckTimeout. A noop `logger` logs nothing.
  // REQUIRES: `store` and `checker` are not null.
  DepositWatcher(std::shared_ptr<SwapStore> store, std::shared_ptr<const DepositChecker> checker,
                 core::Duration interval, logging::Logger logger,
                 core::Duration per_check_timeout = kPerCheckTimeout);

  WatcherStats Stats() const;
  std::string StatsJSON() const override;

 protected:
  void ProcessOne(const core::Context& ctx, const Swap& swap) override;

 private:
  void advance(const core::Context& ctx, const Swap& swap);

  const std::shared_ptr<const DepositChecker> checker_;
  const core::Duration per_check_timeout_;
  std::atomic<uint64_t> checks_{0};
  std::atomic<uint64_t> advances_{0};
  std::atomic<uint64_t> check_errors_{0};
};

}  // namespace bridge

template <>
struct json::Fields<bridge::WatcherStats> {
  using S = bridge::WatcherStats;
  static constexpr std::string_view kName = "WatcherStats";
  static constexpr auto kList = std::make_tuple(
      json::Field("ticks", &S::Ticks), json::Field("checks", &S::Checks),
      json::Field("advances", &S::Advances), json::Field("check_errors", &S::CheckErrors),
      json::Field("list_errors", &S::ListErrors));
};
