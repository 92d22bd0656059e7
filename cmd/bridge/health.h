#pragma once
// The health document served on GET /health.
//
// Its keys are written in ascending byte order (it is built from a map). The feature flags and
// the drivers are registered by the start-up wiring before serving starts; a feature that is not
// built reports false, and a driver that is not built has neither a running flag of true nor a
// statistics object.
//
// Thread safety: registration (the setters and AddDriver) happens on the main thread before
// serving; Render may then be called from any number of request threads at once. Drivers' running
// flags and statistics are read through their own atomics, without locks.
//
// The swap store is reported as "store": {"kind": "memory" | "engine" | "postgresql", "state":
// "ok" | "failing", and when failing "error": the last failure, without secrets}. Like a driver
// that stopped, a failing store is reported in its own entry; the answer stays 200 with "status"
// "ok", which says that the process itself serves.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "profile/profile.h"
#include "service/drivers/driver_loop.h"
#include "service/store/engine_figures.h"
#include "service/store/swap_store.h"

namespace bridge {

struct HealthFeatures {
  bool backend_proxy = false;  // a legacy backend URL is configured
  bool bchain_rpc = false;     // the bridge-chain client exists
  bool mpc_keygen = false;     // the signing-service client exists
  bool deposit_check = false;  // the deposit checker exists
};

// How the health document reads one background driver.
struct HealthDriver {
  std::string running_key;  // "deposit_watcher", "signing_driver", "broadcast_driver", ...
  std::string stats_key;    // "watcher_stats", "signing_stats", ...
  std::function<bool()> running;
  std::function<std::string()> stats_json;  // the statistics record as JSON
};

// The health document's entry for `driver` (the shape's running and statistics keys): its running
// flag and statistics, read without locks.
// REQUIRES: `driver` is not null.
HealthDriver HealthDriverFor(std::shared_ptr<const DriverLoop> driver);

class Health {
 public:
  Health(std::string version, profile::BridgeProfile profile);

  void SetFeatures(const HealthFeatures& f) { features_ = f; }
  void AddDriver(HealthDriver d) { drivers_.push_back(std::move(d)); }
  // The engine figures of the persistent store, reported as "store_stats" (absent when unset).
  void SetStoreFigures(EngineFiguresSource figures) { store_figures_ = std::move(figures); }
  // The swap store's kind and its health as the store last saw it (absent when unset).
  // REQUIRES: `health` never blocks (it is read on the I/O threads).
  void SetStore(std::string kind, std::function<StoreHealth()> health) {
    store_kind_ = std::move(kind);
    store_health_ = std::move(health);
  }

  // The document as compact JSON.
  std::string Render() const;

 private:
  std::string version_;
  profile::BridgeProfile profile_;
  HealthFeatures features_;
  std::vector<HealthDriver> drivers_;
  EngineFiguresSource store_figures_;  // may be null
  std::string store_kind_;
  std::function<StoreHealth()> store_health_;  // may be null
};

}  // namespace bridge
