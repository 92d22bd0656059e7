#pragma once
// Release wallets kept in the PostgreSQL database (`release_wallets`, one row per network), for
// replicas sharing it: whichever replica first needs a network's wallet mints it, and every
// replica uses that one.
//
// Minting is serialised per network across processes: the first call for a network takes a
// transaction-scoped advisory lock keyed by the network, reads the row again, and only when it
// is still missing mints the wallet and inserts it, committing before the lock goes. A replica
// that waits on the lock then finds the row. A process that dies between the mint and the commit
// leaves a minted wallet no one knows (no funds can have reached it) and the next call mints
// another. Wallets found are cached: a row is never replaced or removed.
//
// Thread safety: safe for concurrent use.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/mchain/release_store.h"
#include "service/store/pg_store.h"

namespace bridge {

// Mints a new release wallet for a network through the signing service.
using ReleaseMinter =
    std::function<core::Result<mchain::Wallet>(const core::Context&, std::string_view network)>;

// The minter over a signing-service client (its organisation's keygen, as the file store uses).
// REQUIRES: `client` is not null.
ReleaseMinter ClientReleaseMinter(std::shared_ptr<const mchain::Client> client);

class PgReleaseStore final : public mchain::ReleaseWalletStore {
 public:
  // REQUIRES: `store` is not null, `mint` is callable.
  PgReleaseStore(std::shared_ptr<PgStore> store, ReleaseMinter mint);

  // Errors: "mchain: release wallet network is required"; "mchain: keygen release wallet for
  // <network>: <cause>"; "release wallets: <cause>" for the database's.
  core::Result<mchain::Wallet> GetOrCreate(const core::Context& ctx,
                                           std::string_view network) override;

  // Adds `wallets` (a release wallet file's, from before the database kept them) for the
  // networks the database has none for, in one transaction; returns how many were added. A
  // network whose wallet in the database is another one is an error naming it, and nothing is
  // added: the funds may sit at either address, so an operator decides.
  core::Result<size_t> Import(const core::Context& ctx, const mchain::WalletMap& wallets);

 private:
  const std::shared_ptr<PgStore> store_;
  const ReleaseMinter mint_;
  std::mutex mu_;
  mchain::WalletMap cache_;  // guarded by mu_
};

}  // namespace bridge
