#pragma once
// The HTTP API object: everything the service's routes need, and the registration of the route
// table on the web application.
//
//   auto api = NewAPI(opt.backend, bchain_client, mpc_client, deposit_checker, store, quotes, cfg);
//   api->SetProfile(active_profile);
//   if (release_store) api->SetReleaseStore(std::move(release_store));
//   ...middleware, GET /health...
//   api->Register(*app);
//   ...catch-all "/*" last...
//
// Routes served today, in registration order: the catalogue (networks, tokens, exchanges,
// limits) under "/v1/bridge" and "/api" with the profile among them, the JSON-RPC method and the
// metrics text, quote, create swap, list swaps and get swap under both prefixes, the two
// administrative routes (behind the operator credential, see SetOperatorAuth), the bridge-chain
// info (when a bridge-chain client is held) and the deposit check (when a deposit checker is
// held), then every method on the legacy proxy rows (proxy.h).
//
// Lifecycle: NewAPI → SetProfile / SetReleaseStore / SetOperatorAuth (start-up, one thread) →
// Register → serving.
// The registered handlers point at this object: it must outlive the App.
//
// Thread safety: after Register the object is read-only; handlers run concurrently on the web
// layer's threads and share only components that synchronise themselves (the swap store, the
// signing client, the release wallet store). The setters must not be called while serving.
#include <memory>
#include <string>

#include "core/error.h"
#include "internal/mchain/client.h"
#include "internal/mchain/release_store.h"
#include "profile/profile.h"
#include "service/api/operator_auth.h"
#include "service/config/config.h"
#include "service/quote/quote_engine.h"
#include "service/store/engine_figures.h"
#include "service/store/swap_store.h"

namespace mivo {
class App;
class Ctx;
}  // namespace mivo

// The bridge-chain client (bridge-chain info) and the deposit checker (deposit check).
namespace bchain {
class Client;
}  // namespace bchain
namespace depositcheck {
struct Client;
}  // namespace depositcheck

namespace bridge {

class LegacyProxy;

class API {
 public:
  // Use NewAPI.
  API(std::string backend_url, std::shared_ptr<const bchain::Client> bchain,
      std::shared_ptr<const mchain::Client> mpc,
      std::shared_ptr<const depositcheck::Client> deposit_checker, std::shared_ptr<SwapStore> store,
      QuoteEngine quotes, Config config);
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Replaces the active profile (NewAPI starts with BridgeClassicalCompat).
  // REQUIRES: not serving yet.
  void SetProfile(profile::BridgeProfile p) { profile_ = std::move(p); }
  // Hands over the release wallet store; swap creation with a deposit address then records the
  // destination network's release wallet. REQUIRES: not serving yet.
  void SetReleaseStore(std::shared_ptr<mchain::ReleaseWalletStore> store) {
    release_store_ = std::move(store);
  }

  // Sets the operator credential of the administrative routes (none by default: every
  // administrative request is refused with 401). REQUIRES: not serving yet.
  void SetOperatorAuth(OperatorAuth auth) { operator_auth_ = std::move(auth); }

  // The engine figures of the persistent store, appended to the metrics text (none when unset).
  // REQUIRES: not serving yet.
  void SetStoreFigures(EngineFiguresSource figures) { store_figures_ = std::move(figures); }

  // Bounds every swap list (an explicit limit above it, and a list without one) to `n` swaps;
  // 0 lifts the bound. The default is kDefaultListMax (swap_limits.h). REQUIRES: not serving yet.
  void SetListMax(int n) { list_max_ = n; }

  // Bounds the requests of swap creation and the deposit check (the routes that wait on
  // upstream services) running at once; past it they are answered 503 "busy" with Retry-After
  // (upstream_limit.h). 0 lifts the bound; the default is kDefaultUpstreamLimit (64).
  // REQUIRES: not serving yet.
  void SetUpstreamLimit(int n) { upstream_limit_ = n; }

  // Registers the API routes on `app` in the route table's order.
  // REQUIRES: `app` is not serving; this object outlives `app`.
  void Register(mivo::App& app);

  const Config& config() const { return config_; }
  const std::string& backendURL() const { return backend_url_; }
  const profile::BridgeProfile& activeProfile() const { return profile_; }
  const std::shared_ptr<const bchain::Client>& bchainClient() const { return bchain_; }
  const std::shared_ptr<const mchain::Client>& mpcClient() const { return mpc_; }
  const std::shared_ptr<const depositcheck::Client>& depositChecker() const {
    return deposit_checker_;
  }
  const std::shared_ptr<mchain::ReleaseWalletStore>& releaseStore() const { return release_store_; }
  SwapStore& store() const { return *store_; }
  const QuoteEngine& quoteEngine() const { return quotes_; }

 private:
  // Catalogue routes (api.cpp).
  core::Error networks(mivo::Ctx& c) const;
  core::Error tokens(mivo::Ctx& c) const;
  core::Error exchanges(mivo::Ctx& c) const;
  core::Error limits(mivo::Ctx& c) const;

  // Quote and swap routes (swaps_handler.cpp).
  core::Error quote(mivo::Ctx& c) const;
  core::Error createSwap(mivo::Ctx& c) const;
  core::Error listSwaps(mivo::Ctx& c) const;
  core::Error getSwap(mivo::Ctx& c) const;

  // Deposit check and administrative routes (ops_routes.cpp).
  core::Error checkDeposit(mivo::Ctx& c) const;
  core::Error resetSwap(mivo::Ctx& c) const;
  core::Error injectRawTx(mivo::Ctx& c) const;

  // Profile, JSON-RPC, metrics and bridge-chain info routes (info_routes.cpp).
  core::Error getProfile(mivo::Ctx& c) const;
  core::Error jsonRPC(mivo::Ctx& c) const;
  core::Error metrics(mivo::Ctx& c) const;
  core::Error bridgeInfo(mivo::Ctx& c) const;

  const Config config_;
  const std::string backend_url_;
  // Built from backend_url_; null when it is empty or does not parse (the rows then answer 503).
  const std::shared_ptr<const LegacyProxy> proxy_;
  profile::BridgeProfile profile_;
  const std::shared_ptr<const bchain::Client> bchain_;                 // may be null
  const std::shared_ptr<const mchain::Client> mpc_;                    // may be null
  const std::shared_ptr<const depositcheck::Client> deposit_checker_;  // may be null
  std::shared_ptr<mchain::ReleaseWalletStore> release_store_;          // may be null
  const std::shared_ptr<SwapStore> store_;                             // never null
  const QuoteEngine quotes_;
  EngineFiguresSource store_figures_;  // may be null
  OperatorAuth operator_auth_;         // not configured by default
  int list_max_ = 1000;                // kDefaultListMax; 0: no bound
  int upstream_limit_ = 64;            // kDefaultUpstreamLimit; 0: no bound
};

// Builds the API object with the active profile set to a copy of BridgeClassicalCompat and no
// release wallet store. `backend_url` is the legacy backend's URL (may be empty); the optional
// clients may be null. REQUIRES: store != nullptr.
std::unique_ptr<API> NewAPI(std::string backend_url, std::shared_ptr<const bchain::Client> bchain,
                            std::shared_ptr<const mchain::Client> mpc,
                            std::shared_ptr<const depositcheck::Client> deposit_checker,
                            std::shared_ptr<SwapStore> store, QuoteEngine quotes, Config config);

}  // namespace bridge
