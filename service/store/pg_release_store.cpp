/*
 * Keeps one release wallet per network in the database and mints it on first use. GetOrCreate
 * tries the cache, then a plain read, and only then opens a transaction, takes the network's
 * advisory lock, reads again and mints. Import adds given wallets under the same locks, so it and
 * a mint of the same network run one after the other. Both leave through RollbackUnlessCommitted,
 * so an early return undoes the transaction and frees its locks.
 */
#include "service/store/pg_release_store.h"

#include <optional>
#include <utility>

namespace bridge {
namespace {

// The first key of the advisory locks around minting ("bridgerw" in ASCII, cut to 32 bits);
// the second is the network's hash.
constexpr std::string_view kMintLockClass = "1919318903";

// A cancellation or deadline is passed on unwrapped, so it still compares equal to core::Canceled
// or core::DeadlineExceeded further up.
core::Error Failed(const core::Error& err) {
  if (err == core::Canceled || err == core::DeadlineExceeded) return err;
  return core::Wrap(err, "release wallets: ");
}

// Gives three outcomes: an error when the query failed, an empty optional when the network has no
// row, otherwise the wallet. The texts are copied into strings because they are views into the
// answer, which goes away on return.
core::Result<std::optional<mchain::Wallet>> ReadWallet(const core::Context& ctx, PgConn& conn,
                                                       const std::string& network) {
  auto r = conn.Exec(
      ctx, "SELECT name, address, address_type FROM release_wallets WHERE network = $1", {network});
  if (!r) return core::Fail(r.error());
  if (r->rows() == 0) return std::optional<mchain::Wallet>();
  return std::optional<mchain::Wallet>(mchain::Wallet{.Name = std::string(r->text(0, 0)),
                                                      .Address = std::string(r->text(0, 1)),
                                                      .AddressType = std::string(r->text(0, 2))});
}

}  // namespace

ReleaseMinter ClientReleaseMinter(std::shared_ptr<const mchain::Client> client) {
  if (client == nullptr) core::Fatal("Assert failed: release minter without a client");
  // The minter shares ownership of the client, so the client lives at least as long as any copy of
  // the minter.
  return [client = std::move(client)](const core::Context& ctx, std::string_view network) {
    return client->KeygenForDepositWithOrg(ctx, network, client->OrgID);
  };
}

PgReleaseStore::PgReleaseStore(std::shared_ptr<PgStore> store, ReleaseMinter mint)
    : store_(std::move(store)), mint_(std::move(mint)) {
  if (store_ == nullptr) core::Fatal("Assert failed: release wallet store without a database");
  if (!mint_) core::Fatal("Assert failed: release wallet store without a minter");
}

core::Result<mchain::Wallet> PgReleaseStore::GetOrCreate(const core::Context& ctx,
                                                         std::string_view network_view) {
  if (network_view.empty()) {
    return core::Fail(core::New("mchain: release wallet network is required"));
  }
  const std::string network(network_view);
  // Held across the mint too: this process's concurrent first calls wait here, not on the
  // database (and so use one connection).
  std::lock_guard lock(mu_);
  // The lookup needs the mutex as well, so even a call for a cached network waits while another
  // network is being minted.
  if (auto it = cache_.find(network); it != cache_.end()) return it->second;

  auto lease = store_->pool().Acquire(ctx);
  if (!lease) return core::Fail(Failed(lease.error()));
  PgConn& conn = **lease;
  // Read without a transaction or advisory lock first, so a wallet that already exists costs a
  // single query.
  auto found = ReadWallet(ctx, conn, network);
  if (!found) return core::Fail(Failed(found.error()));
  if (*found) return cache_.emplace(network, std::move(**found)).first->second;

  // Declared after the lease and so destroyed before it: the rollback runs while the connection is
  // still this caller's.
  RollbackUnlessCommitted rollback(conn);
  if (auto r = conn.Exec(ctx, "BEGIN"); !r) return core::Fail(Failed(r.error()));
  // The lock lasts until the transaction ends, so COMMIT or the rollback releases it. Two networks
  // whose hashes are equal merely wait for each other.
  if (auto r = conn.Exec(
          ctx, "SELECT pg_advisory_xact_lock(" + std::string(kMintLockClass) + ", hashtext($1))",
          {network});
      !r) {
    return core::Fail(Failed(r.error()));
  }
  // Another replica may have minted it while this one waited for the lock.
  found = ReadWallet(ctx, conn, network);
  if (!found) return core::Fail(Failed(found.error()));
  if (*found) {
    // Nothing was written; the commit just ends the transaction and lets go of the lock.
    if (auto c = conn.Exec(ctx, "COMMIT"); !c) return core::Fail(Failed(c.error()));
    rollback.Committed();
    return cache_.emplace(network, std::move(**found)).first->second;
  }
  // Runs with the transaction open and the lock held, so a replica wanting the same network waits
  // for the result. A failed mint stores and caches nothing, and the next call tries again.
  core::Result<mchain::Wallet> minted = mint_(ctx, network);
  if (!minted) {
    return core::Fail(
        core::Wrap(minted.error(), "mchain: keygen release wallet for " + network + ": "));
  }
  if (auto r = conn.Exec(ctx,
                         "INSERT INTO release_wallets (network, name, address, address_type) "
                         "VALUES ($1, $2, $3, $4)",
                         {network, minted->Name, minted->Address, minted->AddressType});
      !r) {
    return core::Fail(Failed(r.error()));
  }
  if (auto c = conn.Exec(ctx, "COMMIT"); !c) return core::Fail(Failed(c.error()));
  rollback.Committed();
  // Cached only after the commit, so the cache does not hold a wallet whose row was rolled back.
  return cache_.emplace(network, std::move(*minted)).first->second;
}

// All wallets go in together or none do, as one transaction spans the loop. The result counts rows
// added, not wallets given: three wallets of which one is already stored give 2.
core::Result<size_t> PgReleaseStore::Import(const core::Context& ctx,
                                            const mchain::WalletMap& wallets) {
  if (wallets.empty()) return size_t{0};
  auto lease = store_->pool().Acquire(ctx);
  if (!lease) return core::Fail(Failed(lease.error()));
  PgConn& conn = **lease;
  RollbackUnlessCommitted rollback(conn);
  if (auto r = conn.Exec(ctx, "BEGIN"); !r) return core::Fail(Failed(r.error()));
  size_t added = 0;
  for (const auto& [network, wallet] : wallets) {
    // The same lock as a mint of this network, so that no replica mints one meanwhile.
    if (auto r = conn.Exec(
            ctx, "SELECT pg_advisory_xact_lock(" + std::string(kMintLockClass) + ", hashtext($1))",
            {network});
        !r) {
      return core::Fail(Failed(r.error()));
    }
    auto found = ReadWallet(ctx, conn, network);
    if (!found) return core::Fail(Failed(found.error()));
    if (*found) {
      // An identical wallet is skipped, so importing the same map again succeeds and adds 0. A
      // different one ends the import, and the rollback removes the rows inserted before it.
      if (**found == wallet) continue;
      return core::Fail(core::New("release wallets: the wallet of " + network + " in the file (" +
                                  wallet.Address + ") is not the database's (" + (*found)->Address +
                                  ")"));
    }
    if (auto r = conn.Exec(ctx,
                           "INSERT INTO release_wallets (network, name, address, address_type) "
                           "VALUES ($1, $2, $3, $4)",
                           {network, wallet.Name, wallet.Address, wallet.AddressType});
        !r) {
      return core::Fail(Failed(r.error()));
    }
    ++added;
  }
  if (auto c = conn.Exec(ctx, "COMMIT"); !c) return core::Fail(Failed(c.error()));
  rollback.Committed();
  return added;
}

}  // namespace bridge
