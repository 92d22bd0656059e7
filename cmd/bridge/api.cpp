/*
 * Binds the bridge's HTTP routes to const member functions of API. A catalogue request goes from
 * its route to a handler, which passes config_ and at most one query parameter to a catalogue
 * function and sends the status and body it returns as JSON. The object shares ownership of the
 * clients and the swap store it is given. The routes registered on the App point back to this
 * object, so it must outlive their use.
 */
#include "cmd/bridge/api.h"

#include <utility>

#include "cmd/bridge/catalogue.h"
#include "mivo/app.h"
#include "mivo/ctx.h"

namespace bridge {

API::API(std::string backend_url, std::shared_ptr<const bchain::Client> bchain,
         std::shared_ptr<const mchain::Client> mpc,
         std::shared_ptr<const depositcheck::Client> deposit_checker,
         std::shared_ptr<SwapStore> store, QuoteEngine quotes, Config config)
    : config_(std::move(config)),
      backend_url_(std::move(backend_url)),
      profile_(profile::BridgeClassicalCompat()),
      bchain_(std::move(bchain)),
      mpc_(std::move(mpc)),
      deposit_checker_(std::move(deposit_checker)),
      store_(std::move(store)),
      quotes_(std::move(quotes)) {
  // Tests the member, not the parameter: `store` has been moved from by now and would be null
  // every time. The other pointers are not checked, and bchain_ and deposit_checker_ may be unset.
  if (store_ == nullptr) core::Fatal("bridge: NewAPI without a swap store");
}

std::unique_ptr<API> NewAPI(std::string backend_url, std::shared_ptr<const bchain::Client> bchain,
                            std::shared_ptr<const mchain::Client> mpc,
                            std::shared_ptr<const depositcheck::Client> deposit_checker,
                            std::shared_ptr<SwapStore> store, QuoteEngine quotes, Config config) {
  return std::make_unique<API>(std::move(backend_url), std::move(bchain), std::move(mpc),
                               std::move(deposit_checker), std::move(store), std::move(quotes),
                               std::move(config));
}

void API::Register(mivo::App& app) {
  using Member = core::Error (API::*)(mivo::Ctx&) const;
  // Each route gets its own copy of `this` and of the member pointer, so `h` may end with Register
  // while the API object may not.
  auto h = [this](Member m) { return [this, m](mivo::Ctx& c) { return (this->*m)(c); }; };

  app.Get("/v1/bridge/networks", h(&API::networks));
  app.Get("/v1/bridge/tokens", h(&API::tokens));
  app.Get("/v1/bridge/exchanges", h(&API::exchanges));
  app.Get("/v1/bridge/limits", h(&API::limits));
  // Not served yet: GET /v1/bridge/profile (the active profile).
  app.Get("/api/networks", h(&API::networks));
  // The /api paths share their handlers with the /v1/bridge ones, so a change to a handler shows
  // under both.
  app.Get("/api/tokens", h(&API::tokens));
  app.Get("/api/exchanges", h(&API::exchanges));
  app.Get("/api/limits", h(&API::limits));
  // Not served yet: POST /v1/bridge/rpc (bridge-chain JSON-RPC), GET /metrics.
  app.Get("/v1/bridge/quote", h(&API::quote));
  app.Method("POST", "/v1/bridge/swaps", h(&API::createSwap));
  // Same path as the POST above; the method alone decides between listing and creating.
  app.Get("/v1/bridge/swaps", h(&API::listSwaps));
  app.Get("/v1/bridge/swaps/:id", h(&API::getSwap));
  app.Get("/api/quote", h(&API::quote));
  app.Method("POST", "/api/swaps", h(&API::createSwap));
  app.Get("/api/swaps", h(&API::listSwaps));
  app.Get("/api/swaps/:id", h(&API::getSwap));
  // Not served yet, in this order:
  //   POST /admin/swaps/:id/reset, POST /admin/swaps/:id/inject-raw-tx (administrative);
  //   GET /v1/bridge/info, only when bchain_ is set;
  //   POST /v1/bridge/check-deposit, only when deposit_checker_ is set;
  //   every method on /v1/bridge/rate, /v1/bridge/settings, /v1/bridge/explorer/* (legacy
  //   proxy, built from backend_url_).
}

core::Error API::networks(mivo::Ctx& c) const {
  // The catalogue function chooses the status as well, so a refusal takes the same way out as a
  // success.
  auto a = NetworksAnswer(config_, c.Query("version"));
  return c.JSON(a.Status, a.Body);
}

core::Error API::tokens(mivo::Ctx& c) const {
  auto a = TokensAnswer(config_, c.Query("network"));
  return c.JSON(a.Status, a.Body);
}

core::Error API::exchanges(mivo::Ctx& c) const {
  auto a = ExchangesAnswer(config_);
  return c.JSON(a.Status, a.Body);
}

core::Error API::limits(mivo::Ctx& c) const {
  // Like the other catalogue handlers, this one only reads config_ and takes no lock.
  auto a = LimitsAnswer(config_);
  return c.JSON(a.Status, a.Body);
}

}  // namespace bridge
