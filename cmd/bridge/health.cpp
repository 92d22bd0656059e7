/*
 * Renders the health document from what start-up registered. Each driver becomes an entry of two
 * closures, and Render calls these and the store's callbacks anew each time, so values are read at
 * that moment rather than at registration. Render changes no member, so concurrent calls can share
 * the object once registration has ended.
 */
#include "cmd/bridge/health.h"

#include <map>

#include "internal/json/json.h"

namespace bridge {

Health::Health(std::string version, profile::BridgeProfile profile)
    : version_(std::move(version)), profile_(std::move(profile)) {}

HealthDriver HealthDriverFor(std::shared_ptr<const DriverLoop> driver) {
  if (driver == nullptr) core::Fatal("Assert failed: health entry for a null driver");
  HealthDriver h;
  h.running_key = std::string(driver->shape().running_key);
  h.stats_key = std::string(driver->shape().stats_key);
  // Each closure shares ownership, so the driver lives at least as long as this entry.
  h.running = [driver] { return driver->Running(); };
  h.stats_json = [driver] { return driver->StatsJSON(); };
  return h;
}

std::string Health::Render() const {
  // Raw text is embedded unquoted, so strings pass through Marshal first.
  auto boolean = [](bool b) { return json::RawMessage{b ? "true" : "false"}; };
  std::map<std::string, json::RawMessage> doc;
  doc["status"] = json::RawMessage{json::Marshal(std::string("ok"))};
  doc["version"] = json::RawMessage{json::Marshal(version_)};
  doc["backend_proxy"] = boolean(features_.backend_proxy);
  doc["bchain_rpc"] = boolean(features_.bchain_rpc);
  doc["mpc_keygen"] = boolean(features_.mpc_keygen);
  doc["deposit_check"] = boolean(features_.deposit_check);
  for (const char* key :
       {"deposit_watcher", "signing_driver", "broadcast_driver", "refund_driver"}) {
    doc[key] = boolean(false);
  }
  // Overwrites the false above: a registered, running "deposit_watcher" reports true, an
  // unregistered one keeps false.
  for (const auto& d : drivers_) {
    doc[d.running_key] = boolean(d.running());
    doc[d.stats_key] = json::RawMessage{d.stats_json()};
  }
  if (store_health_) {
    // Called once, so that the state and the error come from the same reading.
    const StoreHealth h = store_health_();
    std::map<std::string, json::RawMessage> store;
    store["kind"] = json::RawMessage{json::Marshal(store_kind_)};
    store["state"] = json::RawMessage{json::Marshal(std::string(h.ok ? "ok" : "failing"))};
    if (!h.ok) store["error"] = json::RawMessage{json::Marshal(h.error)};
    doc["store"] = json::RawMessage{json::Marshal(store)};
  }
  if (store_figures_) doc["store_stats"] = json::RawMessage{json::Marshal(store_figures_())};
  doc["profile"] = json::RawMessage{json::Marshal(profile_.Name)};
  doc["post_quantum_end_to_end"] = boolean(profile_.PostQuantumEndToEnd);
  return json::Marshal(doc);
}

}  // namespace bridge
