#pragma once
// The swap store on PostgreSQL, for several service processes that share one source of truth.
//
// Each swap is one row of `swaps`: its id, status, source network and creation and update times
// (Unix nanoseconds) in columns that the listings filter and order by, and the whole record (its
// JSON form) as jsonb. `Create` is one INSERT that refuses an existing id; `Patch` is one
// transaction that locks the row (SELECT … FOR UPDATE), so concurrent patches of one swap,
// from this process or another, apply one after the other and none is lost.
//
// Every call honours its context: a deadline or a cancellation ends the wait and cancels the
// statement on the server. Connections come from a pool of a fixed size, opened when first
// needed; one that fails is replaced, so the store recovers when the server comes back.
//
// The store keeps its view of the server (StoreHealth) from the outcomes of its calls, and a
// probe thread asks the server (`SELECT 1` on a connection of its own, outside the pool) once per
// `probe_interval` when no call has reached it within that time, so an outage is seen while the
// store is idle and the end of an outage is seen without waiting for a request. When the server
// is found gone, the pool's idle connections are closed so that the first callers after its
// return do not each meet a dead connection. A call that meets the server gone makes the probe
// look at once; while the probe finds it gone, one call at a time tries the server and the others
// are refused at once (ErrStoreUnavailable) instead of each waiting for a server that may not
// answer; the first call or look that reaches it again ends this.
// A call whose context has no deadline is bounded to 30 s.
//
// The password in the connection string never appears in a message of this store.
//
// Thread safety: synchronised; any number of threads may call it at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "service/store/pg_conn.h"
#include "service/store/pg_health.h"
#include "service/store/pg_url.h"
#include "service/store/swap_store.h"

namespace bridge {

struct PgStoreOptions {
  // A libpq connection string (keyword/value or a postgresql:// URI).
  std::string url;
  // The most connections open at once.
  int pool_size = 8;
  core::Clock clock = core::Now;
  SwapIDMaker id_maker = randSwapID;
  // Told each change of the store's health (pg_health.h says which); may be null.
  StoreHealthListener on_health_change;
  // How often the probe looks; at most this long passes before an outage of an idle store, or
  // the end of an outage, is seen. Zero: no probe (the health follows the calls alone).
  std::chrono::milliseconds probe_interval{1000};
};

class PgStore final : public SwapStore {
 public:
  // Stops the probe (at once: its wait is cancelled).
  ~PgStore() override;

  StoreHealth Health() const override { return health_.Get(); }

  core::Error Create(const core::Context& ctx, Swap* swap) override;
  core::Result<Swap> Get(const core::Context& ctx, std::string_view id) override;
  core::Result<std::vector<Swap>> List(const core::Context& ctx, const SwapFilter& filter) override;
  core::Result<Swap> Patch(const core::Context& ctx, std::string_view id,
                           const SwapChange& change) override;

  // Runs one statement (or several) of the transaction of PatchInTransaction on its connection;
  // an error rolls the transaction back.
  using TransactionStep = std::function<core::Error(PgConn&)>;
  using TransactionChange = std::function<core::Error(PgConn&, Swap&)>;

  // Patch with more work in its transaction: `before` (when set) runs right after BEGIN, before
  // the swap's row is locked (it may lock rows that every such caller locks before a swap's, so
  // that callers never wait on each other in opposite orders); `change` edits the record (and may
  // run statements) with the row locked; the record and everything they wrote commit together.
  // An error of either rolls everything back and is returned. Contract of `change` otherwise as
  // Patch's (it runs once per call here).
  core::Result<Swap> PatchInTransaction(const core::Context& ctx, std::string_view id,
                                        const TransactionStep& before,
                                        const TransactionChange& change);

  // The store's connections (for the tables beside the swaps: nonces, release wallets).
  PgPool& pool() { return pool_; }

  // Several replicas may share the database.
  bool Shared() const override { return true; }

  // How the store's database is reached, without the password ("host=… dbname=…").
  const std::string& described() const { return url_.described; }

 private:
  friend core::Result<std::unique_ptr<PgStore>> OpenPgStore(const core::Context&, PgStoreOptions);
  PgStore(DatabaseURL url, PgStoreOptions opts);

  // Records the outcome of an exchange with the server (see PgHealth::Note) and, when the server
  // could not be reached, empties the pool of idle connections. Returns `outcome`.
  const core::Error& Seen(const core::Error& outcome);
  // While the probe finds the server gone, a call goes through only as the one trial call (its
  // Admission ends the trial when the call returns).
  class Admission {
   public:
    Admission() = default;
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission();

   private:
    friend class PgStore;
    PgStore* store_ = nullptr;
  };
  // Null when the call may go on; ErrStoreUnavailable (with the last cause) when refused.
  core::Error Admit(Admission& admission);
  void StartProbe();
  void Probe(std::stop_token stop);

  const DatabaseURL url_;
  const PgStoreOptions opts_;
  PgPool pool_;
  PgHealth health_;
  std::mutex clock_mu_;  // the clock and the id maker are called with it held
  std::mutex probe_mu_;  // with probe_cv_: the probe's wait between looks
  std::condition_variable_any probe_cv_;
  bool look_now_ = false;  // guarded by probe_mu_: a call met the server gone
  std::atomic<bool> probe_down_{
      false};                       // the probe found the server gone, no call reached it since
  std::atomic<bool> trial_{false};  // a call is trying the server while probe_down_
  std::jthread probe_;              // last member: stopped and joined first
};

// Connects (within `ctx`), creates or migrates the schema and returns the store. A wrong
// password, an unreachable server or a schema newer than this binary knows is an error that
// names the database (without the password) and the cause.
core::Result<std::unique_ptr<PgStore>> OpenPgStore(const core::Context& ctx, PgStoreOptions opts);

}  // namespace bridge
