#pragma once
// KetraStore: the durable swap store. Every swap is kept as its JSON form in the embedded engine,
// beside two indexes that the same transaction maintains:
//
//   "swap:" + ID                         the record's JSON form
//   "idx:status:" + STATUS + ":" + ID    empty; one per record, for its current status
//   "idx:src:" + NETWORK + ":" + ID      empty; when the record's SourceNetwork is not empty
//
// An index key whose record moved on is deleted in the transaction that changes the record, so
// the indexes always match the records. The engine runs with SyncWrites on: a write that returned
// is on disk. Write transactions that collide are repeated (conflict_retry.h). `List` by status
// or source network walks that index only.
//
// Lifecycle: NewKetraStore opens the engine in the directory (taking its lock, so one process at a
// time); Close closes it. Operations after Close fail with the engine's "DB Closed" and change
// nothing; Close waits for operations in flight (not for their back-off waits).
//
// Thread safety: every member may be called from any thread. Consistency between records and
// indexes comes from the engine's transactions (snapshot reads, conflict detection on commit);
// `mu_` only serialises an injected id maker and clock (the defaults are called without it).
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "service/store/conflict_retry.h"
#include "service/store/engine_figures.h"
#include "service/store/swap_store.h"

namespace ketradb {
class DB;
class Logger;
struct Options;
}  // namespace ketradb

namespace bridge {

// What tests change in a store: the clock, the id maker, the back-off wait and the engine's
// options (after the store's own choices). The service uses the defaults.
struct KetraStoreSettings {
  core::Clock clock = core::Now;
  SwapIDMaker id_maker = randSwapID;
  RetryWait retry_wait = WaitOrEnd;
  std::function<void(ketradb::Options&)> tune_engine;  // may be null
  // Where the engine's warnings and errors go (engine_log.h); null: nowhere.
  std::shared_ptr<ketradb::Logger> engine_log;
};

class KetraStore final : public SwapStore {
 public:
  ~KetraStore() override;  // Close (errors dropped)
  KetraStore(const KetraStore&) = delete;
  KetraStore& operator=(const KetraStore&) = delete;

  // Errors: ErrSwapNotFound; "ketra_store: nil swap"; "ketra_store: duplicate id %s";
  // "ketra_store: marshal: %w"; "ketra_store: unmarshal current: %w" (Patch); "ketra_store:
  // unmarshal %s: %w" (List, with the id); "ketra_store: gave up after 32 ErrConflict retries";
  // the engine's and the context's errors unchanged.
  //
  // Create fills in the caller's record once, before the first attempt.
  core::Error Create(const core::Context& ctx, Swap* swap) override;
  core::Result<Swap> Get(const core::Context& ctx, std::string_view id) override;
  // With a Limit: O(Limit) records held while the index is walked.
  core::Result<std::vector<Swap>> List(const core::Context& ctx, const SwapFilter& filter) override;
  core::Result<Swap> Patch(const core::Context& ctx, std::string_view id,
                           const SwapChange& change) override;

  // Closes the engine (flushing what it holds). Idempotent: later calls return the first
  // call's outcome.
  core::Error Close();

  // The engine's figures (engine_figures.h); after Close, no levels and every count zero.
  EngineFigures Figures() const;

 private:
  friend core::Result<std::unique_ptr<KetraStore>> NewKetraStore(const std::string& dir,
                                                                 KetraStoreSettings settings);
  KetraStore(std::unique_ptr<ketradb::DB> db, KetraStoreSettings settings);

  // Runs `op` under the shared side of close_mu_; the engine's "DB Closed" once closed.
  template <class Op>
  core::Error whileOpen(const Op& op) const {
    std::shared_lock lock(close_mu_);
    if (closed_ || !db_) return closedError();
    return op(*db_);
  }
  static core::Error closedError();
  core::Time nowSafe();

  mutable std::shared_mutex close_mu_;  // shared: an operation; exclusive: Close
  std::unique_ptr<ketradb::DB> db_;     // guarded by close_mu_ (reset by nothing; closed once)
  bool closed_ = false;                 // guarded by close_mu_
  core::Error close_err_;               // guarded by close_mu_

  std::mutex mu_;  // serialises the two functions below, unless sources_shared_
  const core::Clock clock_;
  const SwapIDMaker id_maker_;
  const RetryWait retry_wait_;
  // The clock and the id maker are the defaults (core::Now, randSwapID), which any number of
  // threads may call at once: no lock is taken for them.
  const bool sources_shared_;
};

// Opens the store in `dir`: the engine's default options with no logger and SyncWrites on.
// Errors: "ketra_store: dir is required" (empty dir); "ketra_store: open <dir>: <engine error>"
// (the directory lock's error among them, when another process holds the directory).
core::Result<std::unique_ptr<KetraStore>> NewKetraStore(const std::string& dir,
                                                        KetraStoreSettings settings = {});

}  // namespace bridge
