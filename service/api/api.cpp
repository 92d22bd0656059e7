/*
 * Constructs the bridge's HTTP API object, fills its route table and answers the catalogue routes.
 * A request reaches a member function through a small handler made in Register, and the catalogue
 * members turn the configuration and at most one query parameter into a status and a JSON body.
 * Register reads the upstream limit, the operator credential and the held clients while it builds
 * the table, so these must be in place before it is called.
 */
#include "service/api/api.h"

#include <utility>

#include "mivo/app.h"
#include "mivo/ctx.h"
#include "service/api/catalogue.h"
#include "service/api/proxy.h"
#include "service/api/upstream_limit.h"

namespace bridge {

// Members are initialised in their declaration order, not in the order of this list. The proxy is
// built from the member backend_url_, because the parameter has already been moved from, so
// backend_url_ must stay declared before proxy_.
API::API(std::string backend_url, std::shared_ptr<const bchain::Client> bchain,
         std::shared_ptr<const mchain::Client> mpc,
         std::shared_ptr<const depositcheck::Client> deposit_checker,
         std::shared_ptr<SwapStore> store, QuoteEngine quotes, Config config)
    : config_(std::move(config)),
      backend_url_(std::move(backend_url)),
      proxy_(NewLegacyProxy(backend_url_)),
      profile_(profile::BridgeClassicalCompat()),
      bchain_(std::move(bchain)),
      mpc_(std::move(mpc)),
      deposit_checker_(std::move(deposit_checker)),
      store_(std::move(store)),
      quotes_(std::move(quotes)) {
  // Tests the member, since the moved-from parameter is null by now even when the caller passed a
  // store. The store() accessor dereferences it without a check.
  if (store_ == nullptr) core::Fatal("bridge: NewAPI without a swap store");
}

std::unique_ptr<API> NewAPI(std::string backend_url, std::shared_ptr<const bchain::Client> bchain,
                            std::shared_ptr<const mchain::Client> mpc,
                            std::shared_ptr<const depositcheck::Client> deposit_checker,
                            std::shared_ptr<SwapStore> store, QuoteEngine quotes, Config config) {
  // The object can be neither copied nor moved, so it stays at one heap address, which the
  // handlers capture.
  return std::make_unique<API>(std::move(backend_url), std::move(bchain), std::move(mpc),
                               std::move(deposit_checker), std::move(store), std::move(quotes),
                               std::move(config));
}

void API::Register(mivo::App& app) {
  using Member = core::Error (API::*)(mivo::Ctx&) const;
  // Each handler captures the object pointer and the member pointer by value, so it does not
  // depend on this local lambda after Register returns.
  auto h = [this](Member m) {
    return mivo::Handler([this, m](mivo::Ctx& c) { return (this->*m)(c); });
  };
  // Routes that only read the configuration, the profile or counters run on the web layer's
  // reserved workers, so they never queue behind slow routes.
  const mivo::RouteOptions cheap{.Reserved = true};
  // Each upstream service bounds the routes that wait on it (upstream_limit.h).
  const mivo::RouteOptions signing{.Limit = upstreamGroup(upstream_limit_, "the signing service")};
  // Every group is given the full upstream_limit_, not a share of it: at the default, 64 for each
  // service.
  const mivo::RouteOptions chain{.Limit = upstreamGroup(upstream_limit_, "the chain nodes")};
  const mivo::RouteOptions bridge_chain{.Limit =
                                            upstreamGroup(upstream_limit_, "the bridge chain")};

  app.Get("/v1/bridge/networks", h(&API::networks), cheap);
  app.Get("/v1/bridge/tokens", h(&API::tokens), cheap);
  app.Get("/v1/bridge/exchanges", h(&API::exchanges), cheap);
  app.Get("/v1/bridge/limits", h(&API::limits), cheap);
  app.Get("/v1/bridge/profile", h(&API::getProfile), cheap);
  // The same members serve both prefixes, so a change to one answer shows under both; the profile
  // has no row here.
  app.Get("/api/networks", h(&API::networks), cheap);
  app.Get("/api/tokens", h(&API::tokens), cheap);
  app.Get("/api/exchanges", h(&API::exchanges), cheap);
  app.Get("/api/limits", h(&API::limits), cheap);
  app.Method("POST", "/v1/bridge/rpc", h(&API::jsonRPC));
  app.Get("/metrics", h(&API::metrics), cheap);
  app.Get("/v1/bridge/quote", h(&API::quote));
  app.Method("POST", "/v1/bridge/swaps", h(&API::createSwap), signing);
  app.Get("/v1/bridge/swaps", h(&API::listSwaps));
  app.Get("/v1/bridge/swaps/:id", h(&API::getSwap));
  app.Get("/api/quote", h(&API::quote));
  app.Method("POST", "/api/swaps", h(&API::createSwap), signing);
  app.Get("/api/swaps", h(&API::listSwaps));
  app.Get("/api/swaps/:id", h(&API::getSwap));
  // The credential check is attached row by row, so a new administrative route needs this wrapper
  // too.
  app.Method("POST", "/admin/swaps/:id/reset", RequireOperator(operator_auth_, h(&API::resetSwap)));
  app.Method("POST", "/admin/swaps/:id/inject-raw-tx",
             RequireOperator(operator_auth_, h(&API::injectRawTx)));
  if (bchain_ != nullptr) app.Get("/v1/bridge/info", h(&API::bridgeInfo), bridge_chain);
  // Decided once, at registration. Without a checker the row does not exist and the request falls
  // through to later routes.
  if (deposit_checker_ != nullptr) {
    app.Method("POST", "/v1/bridge/check-deposit", h(&API::checkDeposit), chain);
  }
  // Registered even when proxy_ is null, unlike the two conditional rows above.
  RegisterLegacyProxyRoutes(app, proxy_, upstreamGroup(upstream_limit_, "the legacy backend"));
}

core::Error API::networks(mivo::Ctx& c) const {
  // With the six-network test catalogue, no version lists all six, "testnet" or "devnet" the two
  // test networks, and other values the four main ones.
  auto a = NetworksAnswer(config_, c.Query("version"));
  return c.JSON(a.Status, a.Body);
}

core::Error API::tokens(mivo::Ctx& c) const {
  // Network names match case-sensitively: "ethereum_mainnet" gets status 200 with an empty array,
  // not an error.
  auto a = TokensAnswer(config_, c.Query("network"));
  return c.JSON(a.Status, a.Body);
}

core::Error API::exchanges(mivo::Ctx& c) const {
  // A configuration without exchanges, such as the built-in one, is answered with JSON null rather
  // than an empty array.
  auto a = ExchangesAnswer(config_);
  return c.JSON(a.Status, a.Body);
}

core::Error API::limits(mivo::Ctx& c) const {
  auto a = LimitsAnswer(config_);
  return c.JSON(a.Status, a.Body);
}

}  // namespace bridge
