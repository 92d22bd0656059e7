#pragma once
// Test-only fixture of the API routes: the API object registered on a real web application that
// serves on 127.0.0.1 (port chosen by the OS), with an in-memory store on a ticking clock, the
// static price feed, and optionally a signing client and a release wallet store pointed at a
// fake signing service, a bridge-chain client, a deposit checker, an operator token and another
// active profile. A catch-all route answers "catch-all" after the API routes, as the
// service's web front does.
//
// Thread safety: a fixture belongs to one test; its server handles requests on its own threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/time.h"
#include "internal/bchain/client.h"
#include "internal/depositcheck/client.h"
#include "internal/json/json.h"
#include "internal/mchain/client.h"
#include "internal/mchain/release_store.h"
#include "log/capture_writer.h"
#include "log/logger.h"
#include "mivo/app.h"
#include "mivo/ctx.h"
#include "mivo/middleware/recover.h"
#include "mivo/middleware/request_id.h"
#include "profile/profile.h"
#include "service/api/api.h"
#include "service/api/operator_auth.h"
#include "service/config/config.h"
#include "service/quote/quote_engine.h"
#include "service/store/swap_store.h"
#include "testing/fake_mpc.h"
#include "testing/http_client.h"

namespace bridge::testing {

// A small catalogue: three main networks and two test networks, tokens on some of them.
inline constexpr std::string_view kCatalogueYAML = R"(
brand: {name: Test Bridge, title: Test}
networks:
  - {internalName: ETHEREUM_MAINNET, displayName: Ethereum, nativeCurrency: ETH, chainId: 1}
  - {internalName: ORVO_MAINNET, displayName: Orvo, nativeCurrency: ORVO, status: beta}
  - {internalName: BRELL_MAINNET, displayName: Brell, nativeCurrency: BRELL}
  - {internalName: POLKADOT_MAINNET, displayName: Polkadot, nativeCurrency: DOT}
  - {internalName: ETHEREUM_SEPOLIA, displayName: Sepolia, nativeCurrency: ETH, isTestnet: true}
  - {internalName: ORVO_DEVNET, displayName: Orvo Dev, nativeCurrency: ORVO, isTestnet: true}
tokens:
  - {asset: ETH, name: Ether, decimals: 18, network: ETHEREUM_MAINNET}
  - {asset: USDC, name: USD Coin, decimals: 6, network: ETHEREUM_MAINNET, contract: "0xa0b8",
     isDepositEnabled: false}
  - {asset: ORVO, name: Orvo, decimals: 18, network: ORVO_MAINNET}
  - {asset: ETH, name: Sepolia Ether, decimals: 18, network: ETHEREUM_SEPOLIA}
limits: {minUSD: 10, maxUSD: 50000, per: {ETH: {minUSD: 20, maxUSD: 1000}}}
exchanges:
  - {internalName: kestrel, displayName: Kestrel, logo: /k.svg, url: "https://k.example"}
)";

inline Config TestCatalogue() {
  core::Result<Config> cfg = ParseConfig(kCatalogueYAML);
  if (!cfg) core::Fatal("test catalogue: " + cfg.error().Message());
  return *cfg;
}

// A token with no long run of digits, so that no window of it matches other text by chance.
inline constexpr std::string_view kSecretToken = "tokQX-secret-bearer-ZZ-not-for-logs-qwerty";

// The operator token of the administrative route tests: no English word in it, so that no
// window of it matches the routes' own texts.
inline constexpr std::string_view kOperatorToken = "Zq7Xk-Vw9Pm-Rt8Ys-Lb6Nd-Hf5Jc-Qx";

// True when `text` holds any 6-byte window of `secret`.
inline bool HoldsPartOf(std::string_view text, std::string_view secret) {
  constexpr size_t kWindow = 6;
  for (size_t i = 0; i + kWindow <= secret.size(); ++i) {
    if (text.find(secret.substr(i, kWindow)) != std::string_view::npos) return true;
  }
  return false;
}

// A clock that advances by one millisecond on every reading, from 2026-01-01T00:00:00Z.
class TickingClock {
 public:
  core::Clock Fn() {
    return [this] {
      int64_t n = ticks_.fetch_add(1) + 1;
      return core::Time::FromUnix(1767225600 + n / 1000, (n % 1000) * 1000000);
    };
  }

 private:
  std::atomic<int64_t> ticks_{0};
};

struct ServerOptions {
  Config config = TestCatalogue();
  bool with_mpc = true;            // a signing client pointed at the fake
  bool with_release_store = true;  // a release wallet store (memory only) on that client
  std::shared_ptr<mchain::ReleaseWalletStore> release_store;  // set: used instead
  std::string mpc_url;                                        // empty: the fake's URL
  std::string token;                                          // the client's bearer token
  std::chrono::milliseconds mpc_timeout{10000};
  std::shared_ptr<SwapStore> store;  // null: an InMemoryStore on a ticking clock
  std::map<std::string, double> prices = DefaultStaticPrices();
  std::shared_ptr<const bchain::Client> bchain;                 // null: no bridge-chain client
  std::shared_ptr<const depositcheck::Client> deposit_checker;  // null: no deposit checker
  std::optional<std::string> admin_token;  // set: the operator credential of the admin routes
  std::optional<profile::BridgeProfile> profile;  // set: replaces the default active profile
  mivo::Handler observe;        // set: the first middleware of every request (to watch a route)
  std::optional<int> list_max;  // set: the bound of swap lists (API::SetListMax)
  std::optional<int> upstream_limit;  // set: API::SetUpstreamLimit
};

class APIServer {
 public:
  explicit APIServer(ServerOptions o = {}) {
    store_ = o.store;
    if (store_ == nullptr) store_ = std::make_shared<InMemoryStore>(store_clock_.Fn(), randSwapID);
    if (o.with_mpc) {
      auto c = std::make_shared<mchain::Client>();
      c->APIURL = o.mpc_url.empty() ? fake_.URL() : o.mpc_url;
      c->Token = o.token;
      c->OrgID = std::string(mchain::kDefaultOrgID);
      c->Timeout = o.mpc_timeout;
      c->Clock = mpc_clock_.Fn();
      mpc_ = c;
    }
    QuoteEngine quotes{.Feed = NewStaticPriceFeed(o.prices)};
    api_ = NewAPI("", o.bchain, mpc_, o.deposit_checker, store_, quotes, std::move(o.config));
    if (o.profile) api_->SetProfile(*o.profile);
    if (o.list_max) api_->SetListMax(*o.list_max);
    if (o.upstream_limit) api_->SetUpstreamLimit(*o.upstream_limit);
    if (o.admin_token) {
      auto auth = OperatorAuth::FromToken(*o.admin_token);
      if (!auth) core::Fatal("admin token: " + auth.error().Message());
      api_->SetOperatorAuth(std::move(*auth));
    }
    if (o.release_store != nullptr) {
      api_->SetReleaseStore(o.release_store);
    } else if (mpc_ != nullptr && o.with_release_store) {
      auto rs = mchain::NewFileReleaseStore(mpc_, "");
      if (!rs) core::Fatal("release store: " + rs.error().Message());
      api_->SetReleaseStore(std::move(*rs));
    }
    app_ = mivo::New({.Logger = logging::NewWithWriter(log_, "module", "mivo"),
                      .AppName = "orvo-bridge",
                      .DisableStartupMessage = true});
    if (o.observe) app_->Use(std::move(o.observe));
    app_->Use(mivo::middleware::Recover(), mivo::middleware::RequestID());
    api_->Register(*app_);
    app_->All("/*", [](mivo::Ctx& c) { return c.String(200, "catch-all"); });
    if (core::Error err = app_->Open("127.0.0.1:0")) core::Fatal("open: " + err.Message());
    serving_ = std::thread([this] { (void)app_->Serve(); });
  }

  ~APIServer() {
    fake_.ReleaseHangs();
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    (void)app_->ShutdownWithContext(ctx);
    cancel();
    serving_.join();
  }

  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  testkit::HttpAnswer Get(const std::string& target) {
    return testkit::HttpRequest(app_->Port(), "GET", target);
  }
  testkit::HttpAnswer Do(const std::string& method, const std::string& target) {
    return testkit::HttpRequest(app_->Port(), method, target);
  }
  testkit::HttpAnswer Post(const std::string& target, const std::string& body,
                           const std::string& content_type = "application/json") {
    std::map<std::string, std::string> headers;
    if (!content_type.empty()) headers["Content-Type"] = content_type;
    return testkit::HttpRequest(app_->Port(), "POST", target, headers, body);
  }

  testkit::HttpAnswer Request(const std::string& method, const std::string& target,
                              const std::map<std::string, std::string>& headers,
                              const std::string& body = {}) {
    return testkit::HttpRequest(app_->Port(), method, target, headers, body);
  }

  // Every stored swap, newest first.
  std::vector<Swap> Stored() {
    auto all = store_->List(core::Context::Background(), SwapFilter{});
    if (!all) core::Fatal("list: " + all.error().Message());
    return *all;
  }

  uint16_t port() const { return app_->Port(); }
  testkit::FakeMPC& fake() { return fake_; }
  API& api() { return *api_; }
  logging::CaptureWriter& log() { return *log_; }

 private:
  TickingClock store_clock_;
  TickingClock mpc_clock_;
  testkit::FakeMPC fake_;  // outlives the App: handlers may still be talking to it
  std::shared_ptr<logging::CaptureWriter> log_ = std::make_shared<logging::CaptureWriter>();
  std::shared_ptr<SwapStore> store_;
  std::shared_ptr<mchain::Client> mpc_;
  std::unique_ptr<API> api_;
  std::unique_ptr<mivo::App> app_;
  std::thread serving_;
};

// The parsed JSON body of an answer (a test failure and null when it is not JSON).
inline json::Value Body(const testkit::HttpAnswer& a) {
  core::Result<json::Value> v = json::Parse(a.body);
  EXPECT_TRUE(v.has_value()) << "not JSON: " << a.body;
  return v ? *v : json::Value();
}

// The text of member `key` of an object, "" when absent or not a text.
inline std::string Text(const json::Value* v, std::string_view key) {
  if (v == nullptr) return "";
  const json::Value* m = v->Find(key);
  return m != nullptr && m->IsString() ? m->AsString() : "";
}

// {"error": code, "detail": detail} of an error answer.
struct ErrorBody {
  std::string code;
  std::string detail;
};
inline ErrorBody ErrorOf(const testkit::HttpAnswer& a) {
  json::Value v = Body(a);
  return ErrorBody{Text(&v, "error"), Text(&v, "detail")};
}

}  // namespace bridge::testing
