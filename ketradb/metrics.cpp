/*
 * Keeps the process-wide counters in one registry, updates them and reads them back by name. The
 * update functions, generated by two macros, test the caller's flag and then change one registry
 * field. Reads by name and full listings walk a fixed list of pointers to those fields, so a
 * counter missing from that list is not published. Atomic operations here are relaxed: no update
 * is lost, but values read together need not belong to the same moment.
 */
#include "ketradb/metrics.h"

#include <mutex>
#include <variant>
#include <vector>

namespace ketradb {
namespace {

using AnyMetric = std::variant<MetricInt*, MetricMap*>;

// Every counter of the registry, in the published order.
const std::vector<AnyMetric>& AllMetrics() {
  // Built on the first call, which C++ makes safe between threads. The pointers stay valid because
  // the registry is never destroyed.
  static const std::vector<AnyMetric> all = [] {
    Metrics& m = GlobalMetrics();
    return std::vector<AnyMetric>{
        &m.ReadNumVlog,
        &m.ReadBytesVlog,
        &m.WriteNumVlog,
        &m.WriteBytesVlog,
        &m.ReadBytesLSM,
        &m.WriteBytesL0,
        &m.WriteBytesCompaction,
        &m.GetNumLSM,
        &m.HitNumLSMBloomFilter,
        &m.GetNumMemtable,
        &m.GetNumUser,
        &m.PutNumUser,
        &m.WriteBytesUser,
        &m.GetWithResultNumUser,
        &m.IteratorNumUser,
        &m.SizeBytesLSM,
        &m.SizeBytesVlog,
        &m.WritePendingNumMemtable,
        &m.CompactionCurrentNumLSM,
    };
  }();
  return all;
}

std::string_view NameOf(const AnyMetric& m) {
  return std::visit([](auto* p) { return p->Name(); }, m);
}

}  // namespace

std::atomic<int64_t>& MetricMap::Slot(std::string_view key) {
  {
    // An existing key needs only the shared lock, and the map's transparent comparison finds it
    // without building a std::string.
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  // Another thread may have added the key between the two locks. If two threads both miss "l0" and
  // each adds 1, the second gets inserted == false, keeps the first one's counter, and the total
  // is 2.
  auto [it, inserted] = entries_.try_emplace(std::string(key), nullptr);
  if (inserted) it->second = std::make_unique<std::atomic<int64_t>>(0);
  // Entries are never removed, so the atomic outlives the lock.
  return *it->second;
}

void MetricMap::Add(std::string_view key, int64_t delta) {
  Slot(key).fetch_add(delta, std::memory_order_relaxed);
}

void MetricMap::Set(std::string_view key, int64_t value) {
  // Storing 0 still creates the key, so Get then returns 0 rather than none.
  Slot(key).store(value, std::memory_order_relaxed);
}

std::optional<int64_t> MetricMap::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second->load(std::memory_order_relaxed);
}

void MetricMap::ForEach(const std::function<void(std::string_view, int64_t)>& fn) const {
  // Keys are copied as strings along with their values; entries that `fn` adds are not visited in
  // this pass.
  std::vector<std::pair<std::string, int64_t>> copy;
  {
    std::shared_lock lock(mu_);
    copy.reserve(entries_.size());
    for (const auto& [key, value] : entries_) {
      copy.emplace_back(key, value->load(std::memory_order_relaxed));
    }
  }
  // Called without the lock so that `fn` may update the registry.
  for (const auto& [key, value] : copy) fn(key, value);
}

Metrics& GlobalMetrics() {
  static Metrics* metrics = new Metrics();  // never destroyed: updated until the process ends
  return *metrics;
}

std::optional<int64_t> MetricValue(std::string_view name, std::string_view key) {
  for (const AnyMetric& m : AllMetrics()) {
    if (NameOf(m) != name) continue;
    if (auto* i = std::get_if<MetricInt*>(&m)) {
      if (!key.empty()) return std::nullopt;
      return (*i)->Value();
    }
    // With the default empty key this looks up the entry "", so a map's name alone gives none
    // unless that key was updated.
    return std::get<MetricMap*>(m)->Get(key);
  }
  return std::nullopt;
}

void ForEachMetric(
    const std::function<void(std::string_view, bool, std::string_view, int64_t)>& fn) {
  for (const AnyMetric& m : AllMetrics()) {
    if (auto* i = std::get_if<MetricInt*>(&m)) {
      fn((*i)->Name(), false, {}, (*i)->Value());
      continue;
    }
    MetricMap* map = std::get<MetricMap*>(m);
    // A map without entries produces no call, so its name does not appear.
    map->ForEach([&](std::string_view key, int64_t value) { fn(map->Name(), true, key, value); });
  }
}

#define KETRADB_INT_ADD(fn, field)             \
  void fn(bool enabled, int64_t n) {           \
    if (enabled) GlobalMetrics().field.Add(n); \
  }
// `op` is Add or Set: 10 then 7 leaves 17 with Add but 7 with Set. When disabled, no key is
// created.
#define KETRADB_MAP_UPDATE(fn, field, op)                  \
  void fn(bool enabled, std::string_view key, int64_t n) { \
    if (enabled) GlobalMetrics().field.op(key, n);         \
  }

KETRADB_INT_ADD(NumReadsVlogAdd, ReadNumVlog)
KETRADB_INT_ADD(NumBytesReadVlogAdd, ReadBytesVlog)
KETRADB_INT_ADD(NumWritesVlogAdd, WriteNumVlog)
KETRADB_INT_ADD(NumBytesWrittenVlogAdd, WriteBytesVlog)
KETRADB_INT_ADD(NumBytesReadLSMAdd, ReadBytesLSM)
KETRADB_INT_ADD(NumBytesWrittenToL0Add, WriteBytesL0)
KETRADB_MAP_UPDATE(NumBytesCompactionWrittenAdd, WriteBytesCompaction, Add)
KETRADB_MAP_UPDATE(NumLSMGetsAdd, GetNumLSM, Add)
KETRADB_MAP_UPDATE(NumLSMBloomHitsAdd, HitNumLSMBloomFilter, Add)
std::atomic<int64_t>& LSMGetsCounter(std::string_view key) {
  // No flag is taken here, so the caller must check it; the call itself creates the key at 0.
  return GlobalMetrics().GetNumLSM.Counter(key);
}
std::atomic<int64_t>& LSMBloomHitsCounter(std::string_view key) {
  return GlobalMetrics().HitNumLSMBloomFilter.Counter(key);
}
KETRADB_INT_ADD(NumMemtableGetsAdd, GetNumMemtable)
KETRADB_INT_ADD(NumGetsAdd, GetNumUser)
KETRADB_INT_ADD(NumPutsAdd, PutNumUser)
KETRADB_INT_ADD(NumBytesWrittenUserAdd, WriteBytesUser)
KETRADB_INT_ADD(NumGetsWithResultsAdd, GetWithResultNumUser)
KETRADB_INT_ADD(NumIteratorsCreatedAdd, IteratorNumUser)
KETRADB_MAP_UPDATE(LSMSizeSet, SizeBytesLSM, Set)
KETRADB_MAP_UPDATE(VlogSizeSet, SizeBytesVlog, Set)
KETRADB_MAP_UPDATE(PendingWritesSet, WritePendingNumMemtable, Set)
KETRADB_INT_ADD(NumCompactionTablesAdd, CompactionCurrentNumLSM)

#undef KETRADB_INT_ADD
#undef KETRADB_MAP_UPDATE

}  // namespace ketradb
