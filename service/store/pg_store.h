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
// The password in the connection string never appears in a message of this store.
//
// Thread safety: synchronised; any number of threads may call it at once.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/store/pg_conn.h"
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
};

class PgStore final : public SwapStore {
 public:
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

  const DatabaseURL url_;
  const PgStoreOptions opts_;
  PgPool pool_;
  std::mutex clock_mu_;  // the clock and the id maker are called with it held
};

// Connects (within `ctx`), creates or migrates the schema and returns the store. A wrong
// password, an unreachable server or a schema newer than this binary knows is an error that
// names the database (without the password) and the cause.
core::Result<std::unique_ptr<PgStore>> OpenPgStore(const core::Context& ctx, PgStoreOptions opts);

}  // namespace bridge
