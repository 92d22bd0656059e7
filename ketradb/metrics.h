#pragma once
// The engine's process-wide counters, published by name.
//
// Integer counters and maps of integer counters by key (a directory, or a level name such as
// "l0"). One registry exists per process, shared by every open database; each database updates it
// only when its `MetricsEnabled` option is set, which is why every update function takes that flag
// first and does nothing when it is false.
//
// Names (the published ones): see the kMetric* constants below; the maps are
// "ketradb_write_bytes_compaction", "ketradb_get_num_lsm", "ketradb_hit_num_lsm_bloom_filter",
// "ketradb_size_bytes_lsm", "ketradb_size_bytes_vlog" and "ketradb_write_pending_num_memtable".
//
// Thread safety: every function may be called from any thread. Integer counters are atomics;
// map entries are atomics found under a shared lock (taken exclusively only to add a new key).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace ketradb {

inline constexpr std::string_view kMetricReadNumVlog = "ketradb_read_num_vlog";
inline constexpr std::string_view kMetricReadBytesVlog = "ketradb_read_bytes_vlog";
inline constexpr std::string_view kMetricWriteNumVlog = "ketradb_write_num_vlog";
inline constexpr std::string_view kMetricWriteBytesVlog = "ketradb_write_bytes_vlog";
inline constexpr std::string_view kMetricReadBytesLSM = "ketradb_read_bytes_lsm";
inline constexpr std::string_view kMetricWriteBytesL0 = "ketradb_write_bytes_l0";
inline constexpr std::string_view kMetricWriteBytesCompaction = "ketradb_write_bytes_compaction";
inline constexpr std::string_view kMetricGetNumLSM = "ketradb_get_num_lsm";
inline constexpr std::string_view kMetricHitNumLSMBloomFilter = "ketradb_hit_num_lsm_bloom_filter";
inline constexpr std::string_view kMetricGetNumMemtable = "ketradb_get_num_memtable";
inline constexpr std::string_view kMetricGetNumUser = "ketradb_get_num_user";
inline constexpr std::string_view kMetricPutNumUser = "ketradb_put_num_user";
inline constexpr std::string_view kMetricWriteBytesUser = "ketradb_write_bytes_user";
inline constexpr std::string_view kMetricGetWithResultNumUser = "ketradb_get_with_result_num_user";
inline constexpr std::string_view kMetricIteratorNumUser = "ketradb_iterator_num_user";
inline constexpr std::string_view kMetricSizeBytesLSM = "ketradb_size_bytes_lsm";
inline constexpr std::string_view kMetricSizeBytesVlog = "ketradb_size_bytes_vlog";
inline constexpr std::string_view kMetricWritePendingNumMemtable =
    "ketradb_write_pending_num_memtable";
inline constexpr std::string_view kMetricCompactionCurrentNumLSM =
    "ketradb_compaction_current_num_lsm";

// One named integer counter.
class MetricInt {
 public:
  explicit MetricInt(std::string_view name) : name_(name) {}
  std::string_view Name() const { return name_; }
  void Add(int64_t delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  void Set(int64_t value) { value_.store(value, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  const std::string_view name_;
  std::atomic<int64_t> value_{0};
};

// One named map of integer counters by key; a key appears on its first update.
class MetricMap {
 public:
  explicit MetricMap(std::string_view name) : name_(name) {}
  std::string_view Name() const { return name_; }
  void Add(std::string_view key, int64_t delta);
  void Set(std::string_view key, int64_t value);
  // The key's value; none when the key was never updated.
  std::optional<int64_t> Get(std::string_view key) const;
  // Visits the entries in ascending key order.
  void ForEach(const std::function<void(std::string_view key, int64_t value)>& fn) const;
  // The counter of `key`, created (at 0) on first use. Entries are never removed, so the
  // reference stays valid for the life of the process: hot paths keep it instead of looking the
  // key up under the map's lock on every update.
  std::atomic<int64_t>& Counter(std::string_view key) { return Slot(key); }

 private:
  std::atomic<int64_t>& Slot(std::string_view key);

  const std::string_view name_;
  mutable std::shared_mutex mu_;
  // Guarded by mu_ (the map's shape); the atomics themselves are updated under the shared lock.
  std::map<std::string, std::unique_ptr<std::atomic<int64_t>>, std::less<>> entries_;
};

// The process-wide registry.
struct Metrics {
  MetricInt ReadNumVlog{kMetricReadNumVlog};
  MetricInt ReadBytesVlog{kMetricReadBytesVlog};
  MetricInt WriteNumVlog{kMetricWriteNumVlog};
  MetricInt WriteBytesVlog{kMetricWriteBytesVlog};
  MetricInt ReadBytesLSM{kMetricReadBytesLSM};
  MetricInt WriteBytesL0{kMetricWriteBytesL0};
  MetricMap WriteBytesCompaction{kMetricWriteBytesCompaction};
  MetricMap GetNumLSM{kMetricGetNumLSM};
  MetricMap HitNumLSMBloomFilter{kMetricHitNumLSMBloomFilter};
  MetricInt GetNumMemtable{kMetricGetNumMemtable};
  MetricInt GetNumUser{kMetricGetNumUser};
  MetricInt PutNumUser{kMetricPutNumUser};
  MetricInt WriteBytesUser{kMetricWriteBytesUser};
  MetricInt GetWithResultNumUser{kMetricGetWithResultNumUser};
  MetricInt IteratorNumUser{kMetricIteratorNumUser};
  MetricMap SizeBytesLSM{kMetricSizeBytesLSM};
  MetricMap SizeBytesVlog{kMetricSizeBytesVlog};
  MetricMap WritePendingNumMemtable{kMetricWritePendingNumMemtable};
  MetricInt CompactionCurrentNumLSM{kMetricCompactionCurrentNumLSM};
};

// The one registry of the process.
Metrics& GlobalMetrics();

// Publication: the value of integer counter `name`, or of entry `key` of map `name`; none for an
// unknown name, a key given for an integer counter, or a map key never updated.
std::optional<int64_t> MetricValue(std::string_view name, std::string_view key = {});
// Visits every counter in the order listed above: integers with an empty key and is_map false,
// map entries with their key and is_map true.
void ForEachMetric(const std::function<void(std::string_view name, bool is_map,
                                            std::string_view key, int64_t value)>& fn);

// Updates; each does nothing unless `enabled` (the database's MetricsEnabled option).
void NumReadsVlogAdd(bool enabled, int64_t n);
void NumBytesReadVlogAdd(bool enabled, int64_t n);
void NumWritesVlogAdd(bool enabled, int64_t n);
void NumBytesWrittenVlogAdd(bool enabled, int64_t n);
void NumBytesReadLSMAdd(bool enabled, int64_t n);
void NumBytesWrittenToL0Add(bool enabled, int64_t n);
void NumBytesCompactionWrittenAdd(bool enabled, std::string_view level, int64_t n);
void NumLSMGetsAdd(bool enabled, std::string_view level, int64_t n);
void NumLSMBloomHitsAdd(bool enabled, std::string_view key, int64_t n);
// The counters NumLSMGetsAdd and NumLSMBloomHitsAdd update for `key` (see MetricMap::Counter).
std::atomic<int64_t>& LSMGetsCounter(std::string_view key);
std::atomic<int64_t>& LSMBloomHitsCounter(std::string_view key);
void NumMemtableGetsAdd(bool enabled, int64_t n);
void NumGetsAdd(bool enabled, int64_t n);
void NumPutsAdd(bool enabled, int64_t n);
void NumBytesWrittenUserAdd(bool enabled, int64_t n);
void NumGetsWithResultsAdd(bool enabled, int64_t n);
void NumIteratorsCreatedAdd(bool enabled, int64_t n);
void LSMSizeSet(bool enabled, std::string_view dir, int64_t bytes);
void VlogSizeSet(bool enabled, std::string_view dir, int64_t bytes);
void PendingWritesSet(bool enabled, std::string_view dir, int64_t n);
void NumCompactionTablesAdd(bool enabled, int64_t n);

}  // namespace ketradb
