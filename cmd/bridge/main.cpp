// The bridge service's entry point: reads the options, builds each component the options enable,
// in a fixed order, serves the API, and stops in a fixed order on SIGINT or SIGTERM. Every
// start-up decision is logged so the log of a start shows exactly which features are live.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "cmd/bridge/health.h"
#include "cmd/bridge/signals.h"
#include "core/file.h"
#include "internal/bchain/client.h"
#include "internal/broadcast/client.h"
#include "internal/depositcheck/client.h"
#include "internal/mchain/client.h"
#include "internal/mchain/identity.h"
#include "internal/mchain/release_store.h"
#include "internal/tokens/registry.h"
#include "internal/txassembler/assembler.h"
#include "internal/txassembler/networks.h"
#include "internal/txassembler/rpc_provider.h"
#include "log/logger.h"
#include "mivo/adaptor.h"
#include "mivo/app.h"
#include "mivo/middleware/recover.h"
#include "mivo/middleware/request_id.h"
#include "profile/profile.h"
#include "service/api/api.h"
#include "service/api/operator_auth.h"
#include "service/config/config.h"
#include "service/config/flags.h"
#include "service/config/options.h"
#include "service/config/rpc_overrides.h"
#include "service/drivers/broadcast_driver.h"
#include "service/drivers/deposit_watcher.h"
#include "service/drivers/driver_loop.h"
#include "service/drivers/mpc_signer.h"
#include "service/drivers/refund_driver.h"
#include "service/drivers/signing_driver.h"
#include "service/frontend/frontend.h"
#include "service/quote/quote_engine.h"
#include "service/store/swap_locks.h"
#include "service/store/swap_store.h"

#ifndef BRIDGE_VERSION
#define BRIDGE_VERSION "dev"
#endif

namespace bridge {
namespace {

constexpr std::string_view kVersion = BRIDGE_VERSION;
constexpr auto kShutdownDeadline = std::chrono::seconds(10);
constexpr auto kAssemblerRPCTimeout = std::chrono::seconds(8);
constexpr size_t kMaxIdentityFileBytes = 1 << 20;  // an identity file is a few hundred bytes

int Run(int argc, char** argv) {
  ParsedOptions parsed;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (core::Error err = ParseOptions(args, ::getenv, &parsed)) {
    if (err.Is(ErrHelp)) {
      std::fputs(parsed.usage.c_str(), stderr);
      return 0;
    }
    std::fprintf(stderr, "%s\n%s", err.Message().c_str(), parsed.usage.c_str());
    return 2;
  }
  const Options& opt = parsed.options;

  // 1. The version alone builds nothing.
  if (opt.version) {
    std::printf("%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }

  // Signals are taken by one thread only: block them before any thread starts.
  BlockTerminationSignals();

  // 2. The process logger.
  logging::Logger log = logging::New("service", "orvo-bridge");

  // 3. The security profile.
  auto prof = profile::selectProfile(opt.profile);
  if (!prof) {
    log.Error("bridge profile invalid", "err", prof.error());
    return 1;
  }
  log.Info("bridge profile", "name", prof->Name, "post_quantum_end_to_end",
           prof->PostQuantumEndToEnd);

  // Features that exist report true in /health; each is set by the step that builds it.
  Health health(std::string(kVersion), *prof);
  HealthFeatures features;

  // 4. The configuration file (a missing file gives the built-in configuration).
  auto cfg = LoadConfig(opt.config);
  if (!cfg) {
    log.Error("load config", "err", cfg.error(), "path", opt.config);
    return 1;
  }

  // 5. The web front: the built-in folder, or the overlay directory over it.
  auto front = NewFrontend(opt.static_dir, *cfg);
  if (!front) {
    log.Error("frontend init", "err", front.error());
    return 1;
  }

  // 6. The bridge-chain client, when its node is configured.
  std::shared_ptr<const bchain::Client> bchain_client;
  if (!opt.bchain_url.empty()) {
    auto bc = bchain::NewClient(opt.bchain_url, opt.bchain_timeout);
    log.Info("bchain RPC enabled", "bridge_rpc", bc->BridgeRPCURL, "threshold_rpc",
             bc->ThresholdRPCURL, "timeout", opt.bchain_timeout);
    bchain_client = std::move(bc);
    features.bchain_rpc = true;
  }

  // 7. The signing-service client. Its bearer token is a secret: never logged, not even in part.
  std::shared_ptr<mchain::Client> mpc;
  if (!opt.mpc_url.empty()) {
    std::string token = opt.mpc_token;
    if (token.empty() && !opt.mpc_identity_file.empty()) {
      auto identity = core::ReadFile(opt.mpc_identity_file, kMaxIdentityFileBytes);
      if (!identity) {
        log.Error("read mpc identity file", "err", identity.error(), "path", opt.mpc_identity_file);
        return 1;
      }
      auto derived = mchain::DeriveInternalKey(*identity, opt.mpc_derivation_label);
      if (!derived) {
        log.Error("derive mpc internal key", "err", derived.error(), "path", opt.mpc_identity_file);
        return 1;
      }
      token = std::move(*derived);
      log.Info("derived mpc bearer token from identity file", "path", opt.mpc_identity_file);
    }
    mpc = std::make_shared<mchain::Client>();
    mpc->APIURL = opt.mpc_url;
    mpc->Token = std::move(token);
    mpc->OrgID = opt.mpc_org_id;
    mpc->Timeout = opt.mpc_timeout;
    log.Info("mpc keygen enabled", "api_url", opt.mpc_url, "org_id", opt.mpc_org_id, "auth",
             logging::Field{"with_token", !mpc->Token.empty()}, "timeout", opt.mpc_timeout);
    features.mpc_keygen = true;
  }

  // 8. The RPC overrides shared by every chain client.
  auto parsed_overrides = parseRPCOverrides(opt.source_rpc_overrides);
  if (!parsed_overrides) {
    log.Error("invalid --source-rpc-overrides", "err", parsed_overrides.error(), "value",
              opt.source_rpc_overrides);
    return 1;
  }
  std::map<std::string, std::string> overrides =
      parsed_overrides->value_or(std::map<std::string, std::string>{});
  if (!overrides.empty()) {
    std::vector<std::string> networks;
    for (const auto& [network, url] : overrides) networks.push_back(network);  // sorted map
    log.Info("source RPC overrides applied", "networks", networks);
  }

  // 9. The token registry.
  std::shared_ptr<tokens::Registry> registry = tokens::DefaultRegistry();
  log.Info("token registry loaded", "size", tokens::Size(registry.get()));

  // 10. The deposit checker, unless disabled.
  std::shared_ptr<depositcheck::Client> checker;
  if (!opt.disable_deposit_check) {
    checker = std::make_shared<depositcheck::Client>();
    checker->Timeout = opt.deposit_check_timeout;
    checker->RPCURLOverrides = overrides;
    checker->Tokens = registry;
    log.Info("deposit check endpoint enabled", "path", "/v1/bridge/check-deposit", "timeout",
             opt.deposit_check_timeout);
    features.deposit_check = true;
  }

  // 11. The swap store.
  std::shared_ptr<SwapStore> store;
  std::string store_label;
  {
    store = std::make_shared<InMemoryStore>(core::Now, randSwapID);
    store_label = "in-memory";
    log.Warn(
        "swap store is in-memory — every restart drops in-flight swap state. Set --data-dir for "
        "durability.");
  }

  // 12. Prices and quotes, with the engine's defaults for fee rate, slippage and completion time.
  QuoteEngine quotes{.Feed = NewStaticPriceFeed(DefaultStaticPrices())};
  log.Info("native swap CRUD enabled", "store", store_label, "data_dir", opt.data_dir, "feed",
           "static", "fee_rate", quotes.FeeRate);

  // 13. The API object. It must outlive the web application, whose handlers point at it.
  std::unique_ptr<API> api = NewAPI(opt.backend, bchain_client, mpc, checker, store, quotes, *cfg);
  api->SetProfile(*prof);
  // The operator credential of the administrative routes: without one they refuse every request.
  auto operator_auth = LoadOperatorAuth(opt.admin_token, opt.admin_token_file);
  if (!operator_auth) {
    log.Error("operator credential invalid", "err", operator_auth.error());
    return 1;
  }
  log.Info("operator credential", "configured", operator_auth->configured());
  api->SetOperatorAuth(std::move(*operator_auth));

  // 14. The release wallet store, when there is a signing client.
  if (mpc) {
    std::string path = opt.release_wallets_file;
    if (path.empty() && !opt.data_dir.empty()) {
      path = (std::filesystem::path(opt.data_dir) / "release-wallets.json").string();
    }
    auto releases = mchain::NewFileReleaseStore(mpc, path);
    if (!releases) {
      log.Error("release wallet store init", "err", releases.error(), "path", path);
      return 1;
    }
    api->SetReleaseStore(std::move(*releases));
    if (!path.empty()) {
      log.Info("release wallet store enabled", "path", path);
    } else {
      log.Warn(
          "release wallet store is in-memory — every restart re-mints per-network release "
          "wallets; set --release-wallets-file (or --data-dir) for durability");
    }
  } else {
    log.Info("release wallet store skipped — no --mpc-url configured");
  }

  // 15. The deposit watcher, when there is a deposit checker.
  std::unique_ptr<DriverThread> watcher_thread;
  if (opt.disable_deposit_watcher) {
    log.Info("deposit watcher disabled by --disable-deposit-watcher");
  } else if (checker) {
    auto watcher = std::make_shared<DepositWatcher>(store, NewDepositChecker(checker),
                                                    opt.deposit_watcher_interval, log);
    health.AddDriver(HealthDriverFor(watcher));
    watcher_thread = std::make_unique<DriverThread>(watcher, core::Context::Background());
    log.Info("deposit watcher started", "interval", opt.deposit_watcher_interval);
  }

  // 16. The transaction assembler on its JSON-RPC provider.
  const txassembler::DeploymentChainIDs chain_ids{
      .OrvoTestnet = opt.orvo_testnet_chain_id,
      .OrvoMainnet = opt.orvo_mainnet_chain_id,
      .BrellTestnet = opt.brell_testnet_chain_id,
      .BrellMainnet = opt.brell_mainnet_chain_id,
  };
  auto provider = std::make_shared<txassembler::RPCProvider>();
  provider->Endpoints = txassembler::DefaultEndpoints();
  provider->Overrides = overrides;
  provider->Timeout = kAssemblerRPCTimeout;
  auto assembler = std::make_shared<txassembler::Assembler>();
  assembler->Provider = provider.get();
  assembler->Networks = txassembler::DefaultNetworks(chain_ids);
  assembler->Tokens = [registry](std::string_view network,
                                 std::string_view asset) -> std::optional<txassembler::TokenInfo> {
    auto info = tokens::Lookup(registry.get(), network, asset);
    if (!info) return std::nullopt;
    return txassembler::TokenInfo{.Contract = info->Contract, .Decimals = info->Decimals};
  };
  log.Info("tx assembler configured", "networks", assembler->Networks.size(), "provider", "rpc",
           "mode", "pure_transfer");

  // 17. The signing driver, when there is a signing client.
  std::shared_ptr<const MPCSigner> signer = mpc ? NewMPCSigner(mpc) : nullptr;
  std::unique_ptr<DriverThread> signing_thread;
  if (opt.disable_signing_driver) {
    log.Info("signing driver disabled by --disable-signing-driver");
  } else if (signer) {
    auto driver = std::make_shared<SigningDriver>(store, signer, opt.signing_interval, log,
                                                  assembler, kPerSignTimeout);
    health.AddDriver(HealthDriverFor(driver));
    signing_thread = std::make_unique<DriverThread>(driver, core::Context::Background());
    log.Info("signing driver started", "interval", opt.signing_interval, "assembler", "evm-eip155");
  }

  // 18. The broadcast client and the broadcast driver (which needs no signing client). The
  // broadcast and refund drivers share per-swap locks so that no swap is paid out and refunded.
  auto broadcaster = std::make_shared<broadcast::Client>();
  broadcaster->Timeout = opt.broadcast_timeout;
  broadcaster->RPCURLOverrides = overrides;
  auto bcaster = NewBroadcaster(broadcaster);
  auto swap_locks = std::make_shared<SwapLocks>();
  std::unique_ptr<DriverThread> broadcast_thread;
  if (opt.disable_broadcast_driver) {
    log.Info("broadcast driver disabled by --disable-broadcast-driver");
  } else {
    auto driver = std::make_shared<BroadcastDriver>(store, bcaster, opt.broadcast_interval, log,
                                                    kPerBroadcastTimeout, core::Now, swap_locks);
    health.AddDriver(HealthDriverFor(driver));
    broadcast_thread = std::make_unique<DriverThread>(driver, core::Context::Background());
    log.Info("broadcast driver started", "interval", opt.broadcast_interval, "timeout",
             opt.broadcast_timeout);
  }

  // 19. The refund driver, when there is a signing client.
  std::unique_ptr<DriverThread> refund_thread;
  if (opt.disable_refund_driver) {
    log.Info("refund driver disabled by --disable-refund-driver");
  } else if (!signer) {
    log.Info("refund driver skipped (no MPC client configured)");
  } else {
    RefundSettings settings{
        .interval = opt.refund_interval,
        .refund_after = opt.refund_after,
        .rpc_overrides = overrides,
        .http_client = nullptr,  // the driver's own, with its 8-second timeout
        .per_sign_timeout = kRefundPerSignTimeout,
        .per_broadcast_timeout = kRefundPerBroadcastTimeout,
        .per_balance_timeout = kRefundPerBalanceTimeout,
        .clock = core::Now,
        .locks = swap_locks,
    };
    auto driver =
        std::make_shared<RefundDriver>(store, signer, bcaster, assembler, std::move(settings), log);
    health.AddDriver(HealthDriverFor(driver));
    refund_thread = std::make_unique<DriverThread>(driver, core::Context::Background());
    log.Info("refund driver started", "interval", opt.refund_interval, "refund_after",
             opt.refund_after);
  }

  // 20. The web application.
  auto app = mivo::New({.AppName = "orvo-bridge", .DisableStartupMessage = true});

  // 21. Middleware, the health route, the API routes, then the catch-all web front.
  health.SetFeatures(features);
  app->Use(mivo::middleware::Recover(), mivo::middleware::RequestID());
  app->Get("/health",
           [&health](mivo::Ctx& c) { return c.JSON(200, json::RawMessage{health.Render()}); });
  api->Register(*app);
  app->All("/*", mivo::Adapt(FrontendHandler(*front)));

  // 22. The listener, on a thread of its own; its result goes to the one-slot queue.
  EventSlot stop;
  std::thread listener([&] {
    log.Info("orvo-bridge listening", "addr", opt.addr, "backend", opt.backend, "networks",
             cfg->Networks.size(), "version", kVersion);
    core::Error err = app->Listen(opt.addr);
    stop.Post(StopEvent{"", err});
  });

  // 23. Wait for a signal or the end of the listener.
  SubscribeTerminationSignals(&stop);
  StopEvent ev = stop.Wait();
  if (ev.signal.empty() && ev.listen_err) {
    log.Error("listen failed", "err", ev.listen_err);
    listener.detach();
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (!ev.signal.empty()) log.Info("shutdown signal received", "signal", ev.signal);

  {
    auto [ctx, release] = core::WithTimeout(core::Context::Background(), kShutdownDeadline);
    if (core::Error err = app->ShutdownWithContext(ctx)) log.Error("shutdown", "err", err);
    log.Info("shutdown complete");
    release();
  }
  // The drivers stop in this order: refund, broadcast, signing, deposit watcher. Each loop is
  // waited for, so no tick in flight can meet a closed store.
  for (DriverThread* t :
       {refund_thread.get(), broadcast_thread.get(), signing_thread.get(), watcher_thread.get()}) {
    if (t == nullptr) continue;
    t->Cancel();
    t->Join();
  }
  listener.join();
  return 0;
}

}  // namespace
}  // namespace bridge

int main(int argc, char** argv) { return bridge::Run(argc, argv); }
