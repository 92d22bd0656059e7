#pragma once
// The running bridge service: every component the start-up builds, owned in one place, and the
// order in which they stop.
//
//   std::unique_ptr<Service> svc = StartService(options, version, logger);
//   if (svc == nullptr) return 1;  // a fatal start-up error, already logged
//   return svc->Serve();           // until SIGINT/SIGTERM or the end of the listener
//
// Start-up runs on the calling thread in stages, in this order, each logging one line per
// decision it makes (service_wiring.cpp):
//   1. wireFoundation: the security profile, the configuration file, the web front;
//   2. wireClients: the bridge-chain client, the signing-service client, the RPC overrides, the
//      token registry, the deposit checker;
//   3. wireStore: the swap store: with a database URL the PostgreSQL store, else with a data
//      directory (made when missing) the engine-backed store in it, else the in-memory store;
//      then this process's replica id (the one configured, else a random one);
//   4. wireAPI: prices and quotes, the API object, the operator credential, the release wallets
//      (in the database with PostgreSQL, else in the release wallet file);
//   5. wireDrivers: the deposit watcher, the transaction assembler, the signing, broadcast and
//      refund drivers, each on a thread of its own;
//   6. wireWebApp: the web application with its middleware, GET /health, the API routes and the
//      web front's catch-all route.
// A stage that meets a fatal error logs one error line and start-up stops (exit status 1).
//
// Stop order (Stop, also run by the destructor): the web application is shut down under its
// 10-second deadline ("shutdown complete" is logged) when it was serving; then the refund,
// broadcast, signing and deposit-watcher drivers are cancelled and joined, in that order, so that
// no tick in flight meets a closed store; then the swap store is closed.
//
// Ownership: the Service creates every component once; components share each other by
// reference or shared pointer and live until the Service is destroyed. The web application's
// handlers point at the API object and the health document, which outlive it.
//
// Thread safety: StartService, Serve, Stop and the destructor run on the main thread. While
// serving, the components run on their own threads (listener, request threads, one per driver).
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/bridge/health.h"
#include "cmd/bridge/health_route.h"
#include "core/error.h"
#include "internal/bchain/client.h"
#include "internal/broadcast/client.h"
#include "internal/depositcheck/client.h"
#include "internal/mchain/client.h"
#include "internal/tokens/registry.h"
#include "internal/txassembler/assembler.h"
#include "internal/txassembler/rpc_provider.h"
#include "log/logger.h"
#include "mivo/app.h"
#include "profile/profile.h"
#include "service/api/api.h"
#include "service/config/config.h"
#include "service/config/options.h"
#include "service/drivers/broadcast_driver.h"
#include "service/drivers/driver_loop.h"
#include "service/drivers/mpc_signer.h"
#include "service/frontend/frontend.h"
#include "service/store/engine_figures.h"
#include "service/store/ketra_store.h"
#include "service/store/pg_store.h"
#include "service/store/swap_locks.h"
#include "service/store/swap_store.h"

namespace bridge {

class Service {
 public:
  // Use StartService.
  Service(Options opt, std::string version, logging::Logger log);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the listener on a thread of its own, then waits for SIGINT, SIGTERM or the end of the
  // listener. A signal ("shutdown signal received") or a listener that ends without an error:
  // Stop, then 0. A listener that fails: "listen failed" and the process exits at once with
  // status 1, stopping nothing. REQUIRES: StartService built this Service; called once.
  int Serve();

  // Stops every component in the stop order above. Idempotent.
  void Stop();

  // What start-up built, for inspection (REQUIRES: StartService built this Service).
  const mivo::App& app() const { return *app_; }
  const Health& health() const { return *health_; }

 private:
  friend std::unique_ptr<Service> StartService(Options opt, std::string_view version,
                                               logging::Logger log);

  // The start-up stages, in order; false after a logged fatal error.
  bool wireFoundation();
  bool wireClients();
  bool wireStore();
  bool wireReplica();  // the last step of wireStore
  bool wireAPI();
  void wireDrivers();
  void wireWebApp();

  const Options opt_;
  const std::string version_;
  const logging::Logger log_;

  // Stage 1.
  profile::BridgeProfile profile_;
  Config cfg_;
  std::shared_ptr<const Frontend> front_;
  // Stage 2. Features that exist report true in /health; each is set by the step that builds it.
  HealthFeatures features_;
  std::shared_ptr<const bchain::Client> bchain_;  // null without --bchain-url
  std::shared_ptr<mchain::Client> mpc_;           // null without --mpc-url
  std::map<std::string, std::string> overrides_;
  std::shared_ptr<tokens::Registry> registry_;
  std::shared_ptr<depositcheck::Client> checker_;  // null with --disable-deposit-check
  // Stage 3.
  std::shared_ptr<SwapStore> store_;
  std::shared_ptr<PgStore> pg_store_;  // the same store when it is PostgreSQL; else null
  std::string replica_id_;
  std::string store_label_;
  std::string store_kind_;  // as /health names it: "memory", "engine" or "postgresql"
  std::function<core::Error()> close_store_;  // null for a store that needs no closing
  EngineFiguresSource store_figures_;         // null without the engine-backed store
  // Stage 4.
  std::unique_ptr<API> api_;
  // Stage 5.
  std::unique_ptr<Health> health_;
  std::shared_ptr<txassembler::RPCProvider> provider_;
  std::shared_ptr<txassembler::Assembler> assembler_;
  std::shared_ptr<const MPCSigner> signer_;  // null without a signing client
  std::shared_ptr<broadcast::Client> broadcaster_;
  std::shared_ptr<const Broadcaster> bcaster_;
  std::shared_ptr<SwapLocks> swap_locks_;
  std::unique_ptr<DriverThread> watcher_thread_;
  std::unique_ptr<DriverThread> signing_thread_;
  std::unique_ptr<DriverThread> broadcast_thread_;
  std::unique_ptr<DriverThread> refund_thread_;
  // Stage 6. Declared after the API object and the health document, whose handlers it holds, so
  // that it is destroyed first.
  std::unique_ptr<HealthRoute> health_route_;
  std::unique_ptr<mivo::App> app_;
  std::thread listener_;  // joinable from Serve until Stop

  bool stopped_ = false;
};

// Builds every component in the start-up order above. Null after a fatal start-up error, which
// has been logged (one error line); components already built are stopped and released.
// REQUIRES: BlockTerminationSignals ran (the drivers' threads inherit the blocked mask).
std::unique_ptr<Service> StartService(Options opt, std::string_view version, logging::Logger log);

}  // namespace bridge
