#pragma once
// The pipeline benchmarks' fixture: a fresh in-memory store holding N swaps shaped like the API's
// creations (ETHEREUM_SEPOLIA ETH -> BASE_SEPOLIA ETH, deposit and release wallets set), the
// service's four drivers over it with the timed fakes (timed_fakes.h), and one call that runs a
// stage's tick and reports its wall time and the fakes' share.
//
// With a Tuning, the drivers work on several swaps at once and the fakes answer after a delay
// (in the timed tick only; the preparing ticks answer at once).
//
// Stages and the statuses they move the swaps between:
//   kDeposit    deposit watcher   user_deposit_pending -> bridge_transfer_pending
//   kSigning    signing driver    bridge_transfer_pending -> bridge_transfer_pending_broadcasting
//   kBroadcast  broadcast driver  bridge_transfer_pending_broadcasting -> completed
//   kRefund     refund driver     broadcasting with an old "insufficient funds" error -> refunded
//                                 (balances from the timed in-process fake, or over HTTP from
//                                 the fake upstreams when a BalanceSource is given)
//   kRefundScan refund driver     broadcasting swaps that do not qualify: listed, left alone
//
// Thread safety: one fixture is used by one thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bench/pipeline/timed_fakes.h"
#include "internal/httpc/client.h"
#include "internal/txassembler/assembler.h"
#include "log/logger.h"
#include "service/drivers/broadcast_driver.h"
#include "service/drivers/deposit_watcher.h"
#include "service/drivers/refund_driver.h"
#include "service/drivers/signing_driver.h"
#include "service/store/swap_store.h"

namespace pipebench {

enum class Stage { kDeposit, kSigning, kBroadcast, kRefund, kRefundScan };

// The status a stage's tick lists, and the one every swap has after a successful tick.
bridge::SwapStatus ListedStatus(Stage stage);
bridge::SwapStatus TargetStatus(Stage stage);

struct TickCost {
  int64_t wall_ns = 0;  // the whole Tick call
  int64_t fake_ns = 0;  // the part of it spent inside the fakes
};

// Where the refund driver reads balances: empty, the timed in-process fake; else over HTTP.
// REQUIRES (when set): the client outlives the fixture; `rpc_url` answers eth_getBalance.
struct BalanceSource {
  std::shared_ptr<const httpc::Client> client;
  std::string rpc_url;
};

// How the drivers and fakes of a fixture behave in the timed ticks.
struct Tuning {
  size_t concurrency = 1;                      // swaps each driver works on at once
  std::chrono::nanoseconds upstream_delay{0};  // every fake's answer time in Tick (not Prepare)
  uint64_t senders = 1;                        // release addresses paying the swaps, in turn
};

class Pipeline {
 public:
  // A store of `n` new swaps ("user_deposit_pending"), the drivers over it. The drivers log like
  // the service (every line formatted) into a writer that drops the bytes.
  Pipeline(int n, BalanceSource balances, Tuning tuning = {});

  // Runs, untimed, the ticks that bring every swap into the state `stage` works on.
  // Returns false when some swap did not get there.
  bool PrepareFor(Stage stage);

  // One tick of the stage's driver.
  TickCost Tick(Stage stage);

  // How many swaps have `status`.
  size_t Count(bridge::SwapStatus status) const;

 private:
  bridge::DriverLoop& Driver(Stage stage);

  const int n_;
  const Tuning tuning_;
  const std::shared_ptr<FakeTime> fake_time_ = std::make_shared<FakeTime>();
  const std::shared_ptr<bridge::InMemoryStore> store_ = std::make_shared<bridge::InMemoryStore>();
  const logging::Logger log_;
  const std::shared_ptr<TimedProvider> provider_;
  const std::shared_ptr<txassembler::Assembler> assembler_;
  const std::shared_ptr<bridge::SwapLocks> locks_ = std::make_shared<bridge::SwapLocks>();
  std::shared_ptr<bridge::DepositWatcher> watcher_;
  std::shared_ptr<bridge::SigningDriver> signing_;
  std::shared_ptr<bridge::BroadcastDriver> broadcast_;
  std::shared_ptr<bridge::BroadcastDriver> failing_broadcast_;  // prepares the refund stage
  std::shared_ptr<bridge::RefundDriver> refund_;
};

}  // namespace pipebench
