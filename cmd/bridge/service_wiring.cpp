// The start-up stages of the Service, in the order they run. Every decision is logged, so the
// log of a start shows exactly which features are live.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "cmd/bridge/data_dir.h"
#include "cmd/bridge/service.h"
#include "core/file.h"
#include "core/hex.h"
#include "core/random.h"
#include "internal/mchain/identity.h"
#include "internal/mchain/release_store.h"
#include "internal/txassembler/networks.h"
#include "mivo/adaptor.h"
#include "mivo/ctx.h"
#include "mivo/middleware/recover.h"
#include "mivo/middleware/request_id.h"
#include "service/api/operator_auth.h"
#include "service/config/rpc_overrides.h"
#include "service/drivers/deposit_watcher.h"
#include "service/drivers/payout_nonces.h"
#include "service/drivers/refund_driver.h"
#include "service/drivers/signing_driver.h"
#include "service/quote/quote_engine.h"
#include "service/store/engine_log.h"
#include "service/store/pg_nonces.h"
#include "service/store/pg_release_store.h"
#include "service/store/pg_store.h"

namespace bridge {
namespace {

constexpr auto kAssemblerRPCTimeout = std::chrono::seconds(8);
// How long start-up waits for the database to connect and its schema to be migrated.
constexpr auto kStoreOpenTimeout = std::chrono::seconds(30);
constexpr size_t kMaxIdentityFileBytes = 1 << 20;  // an identity file is a few hundred bytes

}  // namespace

std::unique_ptr<Service> StartService(Options opt, std::string_view version, logging::Logger log) {
  auto svc = std::make_unique<Service>(std::move(opt), std::string(version), std::move(log));
  if (!svc->wireFoundation() || !svc->wireClients() || !svc->wireStore() || !svc->wireAPI()) {
    return nullptr;  // the destructor stops whatever was built
  }
  svc->wireDrivers();
  svc->wireWebApp();
  return svc;
}

// The security profile, the configuration file (a missing file gives the built-in one) and the
// web front (the built-in folder, or the overlay directory over it).
bool Service::wireFoundation() {
  auto prof = profile::selectProfile(opt_.profile);
  if (!prof) {
    log_.Error("bridge profile invalid", "err", prof.error());
    return false;
  }
  profile_ = std::move(*prof);
  log_.Info("bridge profile", "name", profile_.Name, "post_quantum_end_to_end",
            profile_.PostQuantumEndToEnd);

  auto cfg = LoadConfig(opt_.config);
  if (!cfg) {
    log_.Error("load config", "err", cfg.error(), "path", opt_.config);
    return false;
  }
  cfg_ = std::move(*cfg);

  auto front = NewFrontend(opt_.static_dir, cfg_);
  if (!front) {
    log_.Error("frontend init", "err", front.error());
    return false;
  }
  front_ = std::move(*front);
  return true;
}

// The outbound clients each option enables, the RPC overrides they share and the token registry.
bool Service::wireClients() {
  // The legacy proxy is built by the API object; the feature is on whenever a URL is given.
  features_.backend_proxy = !opt_.backend.empty();

  if (!opt_.bchain_url.empty()) {
    auto bc = bchain::NewClient(opt_.bchain_url, opt_.bchain_timeout);
    log_.Info("bchain RPC enabled", "bridge_rpc", bc->BridgeRPCURL, "threshold_rpc",
              bc->ThresholdRPCURL, "timeout", opt_.bchain_timeout);
    bchain_ = std::move(bc);
    features_.bchain_rpc = true;
  }

  // The signing-service client. Its bearer token is a secret: never logged, not even in part.
  if (!opt_.mpc_url.empty()) {
    std::string token = opt_.mpc_token;
    if (token.empty() && !opt_.mpc_identity_file.empty()) {
      auto identity = core::ReadFile(opt_.mpc_identity_file, kMaxIdentityFileBytes);
      if (!identity) {
        log_.Error("read mpc identity file", "err", identity.error(), "path",
                   opt_.mpc_identity_file);
        return false;
      }
      auto derived = mchain::DeriveInternalKey(*identity, opt_.mpc_derivation_label);
      if (!derived) {
        log_.Error("derive mpc internal key", "err", derived.error(), "path",
                   opt_.mpc_identity_file);
        return false;
      }
      token = std::move(*derived);
      log_.Info("derived mpc bearer token from identity file", "path", opt_.mpc_identity_file);
    }
    mpc_ = std::make_shared<mchain::Client>();
    mpc_->APIURL = opt_.mpc_url;
    mpc_->Token = std::move(token);
    mpc_->OrgID = opt_.mpc_org_id;
    mpc_->Timeout = opt_.mpc_timeout;
    log_.Info("mpc keygen enabled", "api_url", opt_.mpc_url, "org_id", opt_.mpc_org_id, "auth",
              logging::Field{"with_token", !mpc_->Token.empty()}, "timeout", opt_.mpc_timeout);
    features_.mpc_keygen = true;
  }

  // The RPC overrides shared by every chain client.
  auto parsed_overrides = parseRPCOverrides(opt_.source_rpc_overrides);
  if (!parsed_overrides) {
    log_.Error("invalid --source-rpc-overrides", "err", parsed_overrides.error(), "value",
               opt_.source_rpc_overrides);
    return false;
  }
  overrides_ = parsed_overrides->value_or(std::map<std::string, std::string>{});
  if (!overrides_.empty()) {
    std::vector<std::string> networks;
    for (const auto& [network, url] : overrides_) networks.push_back(network);  // sorted map
    log_.Info("source RPC overrides applied", "networks", networks);
  }

  registry_ = tokens::DefaultRegistry();
  log_.Info("token registry loaded", "size", tokens::Size(registry_.get()));

  if (!opt_.disable_deposit_check) {
    checker_ = std::make_shared<depositcheck::Client>();
    checker_->Timeout = opt_.deposit_check_timeout;
    checker_->RPCURLOverrides = overrides_;
    checker_->Tokens = registry_;
    log_.Info("deposit check endpoint enabled", "path", "/v1/bridge/check-deposit", "timeout",
              opt_.deposit_check_timeout);
    features_.deposit_check = true;
  }
  return true;
}

// The swap store: with a database URL the PostgreSQL store (which several processes may share);
// else with a data directory (made when missing) the engine-backed store there, which keeps every
// swap across restarts; otherwise the in-memory store.
bool Service::wireStore() {
  if (!opt_.database_url.empty()) {
    core::ScopedContext open(core::WithTimeout(core::Context(), kStoreOpenTimeout));
    // The store tells when it loses its server and when it reaches it again (a new cause at most
    // every half minute), so an outage is a few lines rather than one per failed request. The
    // texts name the database without its password.
    auto parsed = ParseDatabaseURL(opt_.database_url);
    const std::string described = parsed ? parsed->described : std::string();
    StoreHealthListener told = [log = log_, described](const StoreHealth& h) {
      if (h.ok) {
        log.Info("swap store reachable again", "database", described);
      } else {
        log.Error("swap store unavailable", "database", described, "err", h.error);
      }
    };
    auto opened = OpenPgStore(open.ctx(), {.url = opt_.database_url,
                                           .pool_size = static_cast<int>(opt_.database_pool_size),
                                           .on_health_change = std::move(told)});
    if (!opened) {
      // The error names the database without its password.
      log_.Error("open swap store", "err", opened.error());
      return false;
    }
    log_.Info("swap store is PostgreSQL", "database", (*opened)->described(), "pool_size",
              opt_.database_pool_size);
    pg_store_ = std::move(*opened);
    store_ = pg_store_;
    store_label_ = "postgres";
    store_kind_ = "postgresql";
    return wireReplica();
  }
  if (opt_.data_dir.empty()) {
    store_ = std::make_shared<InMemoryStore>(core::Now, randSwapID);
    store_label_ = "in-memory";
    store_kind_ = "memory";
    log_.Warn(
        "swap store is in-memory — every restart drops in-flight swap state. Set --data-dir for "
        "durability.");
    return wireReplica();
  }
  if (core::Error err = EnsureDataDir(opt_.data_dir)) {
    log_.Error("open swap store", "err", err, "path", opt_.data_dir);
    return false;
  }
  KetraStoreSettings settings;
  settings.engine_log = EngineLog(log_);
  auto opened = NewKetraStore(opt_.data_dir, std::move(settings));
  if (!opened) {
    log_.Error("open swap store", "err", opened.error(), "path", opt_.data_dir);
    return false;
  }
  std::shared_ptr<KetraStore> store = std::move(*opened);
  // Closed by Stop once the drivers have returned.
  close_store_ = [store] { return store->Close(); };
  store_figures_ = [store] { return store->Figures(); };
  store_ = std::move(store);
  store_label_ = "ketradb";
  store_kind_ = "engine";
  return wireReplica();
}

// This process's replica id: the configured one, else a random one. Logged when it matters
// (a store other processes share, or an id configured), so that the claims in the records
// ("claimed_by") can be traced to their process; a lone process keeps its start-up lines as
// they were.
bool Service::wireReplica() {
  replica_id_ = opt_.replica_id;
  if (replica_id_.empty()) {
    std::array<uint8_t, 6> b{};
    if (core::Error err = core::RandomBytes(b)) {
      log_.Error("make replica id", "err", err);
      return false;
    }
    replica_id_ = "r-" + core::HexEncode(std::span<const uint8_t>(b));
  }
  if (store_->Shared() || !opt_.replica_id.empty()) {
    log_.Info("replica", "replica_id", replica_id_, "configured", !opt_.replica_id.empty(),
              "shared_store", store_->Shared());
  }
  // A claim that can run out while its step is still working lets another replica repeat the
  // step beside it: safe (every write checks the claim), but wasted work and confusing logs.
  if (store_->Shared()) {
    if (opt_.signing_claim_timeout <= kPerSignTimeout) {
      log_.Warn("--signing-claim-timeout is not above the per-sign timeout", "timeout",
                opt_.signing_claim_timeout, "per_sign_timeout", kPerSignTimeout);
    }
    if (opt_.broadcast_lease <= kPerBroadcastTimeout) {
      log_.Warn("--broadcast-lease is not above the per-broadcast timeout", "lease",
                opt_.broadcast_lease, "per_broadcast_timeout", kPerBroadcastTimeout);
    }
  }
  return true;
}

// Prices and quotes, the API object with its operator credential and release wallet store.
bool Service::wireAPI() {
  // The engine's defaults for fee rate, slippage and completion time.
  QuoteEngine quotes{.Feed = NewStaticPriceFeed(DefaultStaticPrices())};
  log_.Info("native swap CRUD enabled", "store", store_label_, "data_dir", opt_.data_dir, "feed",
            "static", "fee_rate", quotes.FeeRate);

  api_ = NewAPI(opt_.backend, bchain_, mpc_, checker_, store_, quotes, cfg_);
  api_->SetListMax(static_cast<int>(std::min<uint64_t>(opt_.list_max, INT32_MAX)));
  api_->SetProfile(profile_);
  if (store_figures_) api_->SetStoreFigures(store_figures_);
  // The operator credential of the administrative routes: without one they refuse every request.
  auto operator_auth = LoadOperatorAuth(opt_.admin_token, opt_.admin_token_file);
  if (!operator_auth) {
    log_.Error("operator credential invalid", "err", operator_auth.error());
    return false;
  }
  log_.Info("operator credential", "configured", operator_auth->configured());
  api_->SetOperatorAuth(std::move(*operator_auth));

  if (mpc_ && pg_store_) {
    // Replicas share the database's release wallets: one per network, whoever mints it. The
    // wallets of a release wallet file (a deployment that kept them there before) join them
    // first, so that no network gets a second wallet beside the one holding its funds.
    auto releases = std::make_unique<PgReleaseStore>(pg_store_, ClientReleaseMinter(mpc_));
    std::string path = opt_.release_wallets_file;
    if (path.empty() && !opt_.data_dir.empty()) {
      path = (std::filesystem::path(opt_.data_dir) / "release-wallets.json").string();
    }
    if (!path.empty()) {
      auto file = mchain::NewFileReleaseStore(mpc_, path);
      if (!file) {
        log_.Error("release wallet store init", "err", file.error(), "path", path);
        return false;
      }
      core::ScopedContext import(core::WithTimeout(core::Context(), kStoreOpenTimeout));
      auto added = releases->Import(import.ctx(), (*file)->Wallets());
      if (!added) {
        log_.Error("import release wallets into the database", "err", added.error(), "path", path);
        return false;
      }
      if (*added > 0) {
        log_.Info("release wallets imported into the database", "path", path, "count", *added);
      }
    }
    api_->SetReleaseStore(std::move(releases));
    log_.Info("release wallet store enabled", "store", "postgres");
  } else if (mpc_) {
    std::string path = opt_.release_wallets_file;
    if (path.empty() && !opt_.data_dir.empty()) {
      path = (std::filesystem::path(opt_.data_dir) / "release-wallets.json").string();
    }
    auto releases = mchain::NewFileReleaseStore(mpc_, path);
    if (!releases) {
      log_.Error("release wallet store init", "err", releases.error(), "path", path);
      return false;
    }
    api_->SetReleaseStore(std::move(*releases));
    if (!path.empty()) {
      log_.Info("release wallet store enabled", "path", path);
    } else {
      log_.Warn(
          "release wallet store is in-memory — every restart re-mints per-network release "
          "wallets; set --release-wallets-file (or --data-dir) for durability");
    }
  } else {
    log_.Info("release wallet store skipped — no --mpc-url configured");
  }
  return true;
}

// The four drivers, each only when its prerequisites exist and it is not disabled, each on its
// own thread under its own cancellable context, each working on up to --driver-concurrency swaps
// at once.
void Service::wireDrivers() {
  health_ = std::make_unique<Health>(version_, profile_);
  if (store_figures_) health_->SetStoreFigures(store_figures_);
  health_->SetStore(store_kind_, [store = store_] { return store->Health(); });

  if (opt_.disable_deposit_watcher) {
    log_.Info("deposit watcher disabled by --disable-deposit-watcher");
  } else if (checker_) {
    auto watcher = std::make_shared<DepositWatcher>(store_, NewDepositChecker(checker_),
                                                    opt_.deposit_watcher_interval, log_);
    watcher->SetConcurrency(opt_.driver_concurrency);
    watcher->SetReplicaID(replica_id_);
    health_->AddDriver(HealthDriverFor(watcher));
    watcher_thread_ = std::make_unique<DriverThread>(watcher, core::Context::Background());
    log_.Info("deposit watcher started", "interval", opt_.deposit_watcher_interval);
  }

  // The transaction assembler on its JSON-RPC provider.
  const txassembler::DeploymentChainIDs chain_ids{
      .OrvoTestnet = opt_.orvo_testnet_chain_id,
      .OrvoMainnet = opt_.orvo_mainnet_chain_id,
      .BrellTestnet = opt_.brell_testnet_chain_id,
      .BrellMainnet = opt_.brell_mainnet_chain_id,
  };
  provider_ = std::make_shared<txassembler::RPCProvider>();
  provider_->Endpoints = txassembler::DefaultEndpoints();
  provider_->Overrides = overrides_;
  provider_->Timeout = kAssemblerRPCTimeout;
  assembler_ = std::make_shared<txassembler::Assembler>();
  assembler_->Provider = provider_.get();
  assembler_->Networks = txassembler::DefaultNetworks(chain_ids);
  assembler_->Tokens = [registry = registry_](
                           std::string_view network,
                           std::string_view asset) -> std::optional<txassembler::TokenInfo> {
    auto info = tokens::Lookup(registry.get(), network, asset);
    if (!info) return std::nullopt;
    return txassembler::TokenInfo{.Contract = info->Contract, .Decimals = info->Decimals};
  };
  log_.Info("tx assembler configured", "networks", assembler_->Networks.size(), "provider", "rpc",
            "mode", "pure_transfer");

  signer_ = mpc_ ? NewMPCSigner(mpc_) : nullptr;
  if (opt_.disable_signing_driver) {
    log_.Info("signing driver disabled by --disable-signing-driver");
  } else if (signer_) {
    auto driver =
        std::make_shared<SigningDriver>(store_, signer_, opt_.signing_interval, log_, assembler_,
                                        kPerSignTimeout, opt_.signing_claim_timeout);
    driver->SetConcurrency(opt_.driver_concurrency);
    driver->SetReplicaID(replica_id_);
    // On the database the reservations of one sender are serialised across every replica.
    if (pg_store_) {
      driver->SetNonceReserver(
          std::make_shared<PgNonceReserver>(pg_store_, DriverPayoutNonceRules()));
    }
    health_->AddDriver(HealthDriverFor(driver));
    signing_thread_ = std::make_unique<DriverThread>(driver, core::Context::Background());
    log_.Info("signing driver started", "interval", opt_.signing_interval, "assembler",
              "evm-eip155");
  }

  // The broadcast client and the broadcast driver (which needs no signing client). The broadcast
  // and refund drivers share per-swap locks so that no swap is paid out and refunded.
  broadcaster_ = std::make_shared<broadcast::Client>();
  broadcaster_->Timeout = opt_.broadcast_timeout;
  broadcaster_->RPCURLOverrides = overrides_;
  bcaster_ = NewBroadcaster(broadcaster_);
  swap_locks_ = std::make_shared<SwapLocks>();
  if (opt_.disable_broadcast_driver) {
    log_.Info("broadcast driver disabled by --disable-broadcast-driver");
  } else {
    auto driver = std::make_shared<BroadcastDriver>(
        store_, bcaster_, opt_.broadcast_interval, log_, kPerBroadcastTimeout, core::Now,
        swap_locks_, opt_.payout_confirmations, opt_.broadcast_lease);
    driver->SetConcurrency(opt_.driver_concurrency);
    driver->SetReplicaID(replica_id_);
    driver->SetPendingNonceLookup([provider = provider_](const core::Context& ctx,
                                                         std::string_view network,
                                                         std::string_view sender) {
      return provider->PendingNonce(ctx, network, sender);
    });
    health_->AddDriver(HealthDriverFor(driver));
    broadcast_thread_ = std::make_unique<DriverThread>(driver, core::Context::Background());
    log_.Info("broadcast driver started", "interval", opt_.broadcast_interval, "timeout",
              opt_.broadcast_timeout, "payout_confirmations", opt_.payout_confirmations);
  }

  if (opt_.disable_refund_driver) {
    log_.Info("refund driver disabled by --disable-refund-driver");
  } else if (!signer_) {
    log_.Info("refund driver skipped (no MPC client configured)");
  } else {
    RefundSettings settings{
        .interval = opt_.refund_interval,
        .refund_after = opt_.refund_after,
        .rpc_overrides = overrides_,
        .http_client = nullptr,  // the driver's own, with its 8-second timeout
        .per_sign_timeout = kRefundPerSignTimeout,
        .per_broadcast_timeout = kRefundPerBroadcastTimeout,
        .per_balance_timeout = kRefundPerBalanceTimeout,
        .clock = core::Now,
        .locks = swap_locks_,
        .claim_timeout = opt_.refund_claim_timeout,
        .broadcast_lease = opt_.broadcast_lease,
    };
    auto driver = std::make_shared<RefundDriver>(store_, signer_, bcaster_, assembler_,
                                                 std::move(settings), log_);
    driver->SetConcurrency(opt_.driver_concurrency);
    driver->SetReplicaID(replica_id_);
    health_->AddDriver(HealthDriverFor(driver));
    refund_thread_ = std::make_unique<DriverThread>(driver, core::Context::Background());
    log_.Info("refund driver started", "interval", opt_.refund_interval, "refund_after",
              opt_.refund_after);
  }
}

// The web application: middleware, the health route, the API routes, then the catch-all web
// front (last, so that every API route wins over it).
void Service::wireWebApp() {
  app_ = mivo::New({.AppName = "orvo-bridge",
                    .DisableStartupMessage = true,
                    .IOThreads = static_cast<int>(opt_.io_threads)});
  health_->SetFeatures(features_);
  app_->Use(mivo::middleware::Recover(), mivo::middleware::RequestID());
  // Served on the I/O threads from a copy at most kHealthMaxAge old: it never queues behind
  // another route and costs next to nothing under a monitor's polling.
  health_route_ = std::make_unique<HealthRoute>(health_.get());
  app_->Get("/health", health_route_->Handler(), {.Inline = true});
  api_->Register(*app_);
  app_->All("/*", mivo::Adapt(FrontendHandler(front_)));
}

}  // namespace bridge
