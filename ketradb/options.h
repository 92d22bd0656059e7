#pragma once
// The engine's configuration record.
//
// `DefaultOptions(path)` gives the defaults, the builder operations return modified copies, and
// `checkAndSetOptions` (the first step of opening a database) validates the record and fills the
// derived fields `maxBatchSize`, `maxBatchCount` and `maxValueThreshold`. Fields are public and may
// also be set directly before opening; after opening the record is read-only.
//
// Invariants after a successful checkAndSetOptions:
//   kMinMemTableSize <= MemTableSize <= kMaxMemTableSize,
//   maxBatchSize = 15 * MemTableSize / 100, maxBatchCount = maxBatchSize / 96 >= 3,
//   maxValueThreshold = min(1 MiB, maxBatchSize), 0 <= ValueThreshold <= min(1 MiB, maxBatchSize),
//   1 MiB <= ValueLogFileSize < 2 GiB, 0 <= VLogPercentile <= 1, NumCompactors != 1,
//   EncryptionKeyRotationDuration > 0, !ReadOnly || !CompactL0OnClose.
//
// Thread safety: a value type. A database copies its options at open and only reads them
// afterwards; the logger they point to must be callable from any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "ketradb/logger.h"
#include "ketradb/options/codes.h"
#include "ketradb/skiplist/arena.h"
#include "ketradb/skiplist/node.h"

namespace ketradb {

// Largest ValueThreshold: 1 MiB.
inline constexpr int64_t kMaxValueThreshold = int64_t{1} << 20;

// The write-batch limits a memtable of `memTableSize` bytes gives: a request may fill at most
// 15% of it (maxBatchSize), each entry costing at least one full skiplist node (maxBatchCount).
// Computed in 128 bits so that 15 * memTableSize cannot overflow.
constexpr int64_t MaxBatchSizeFor(int64_t memTableSize) {
  return static_cast<int64_t>((__int128{15} * memTableSize) / 100);
}
constexpr int64_t MaxBatchCountFor(int64_t memTableSize) {
  return MaxBatchSizeFor(memTableSize) / kMaxNodeSize;
}
// The capacity of a memtable's skiplist arena: the memtable size plus room for one whole write
// batch (its bytes and a full node per entry) landing after the fill test passed.
constexpr int64_t ArenaSizeFor(int64_t memTableSize) {
  return memTableSize + MaxBatchSizeFor(memTableSize) +
         MaxBatchCountFor(memTableSize) * kMaxNodeSize;
}

// MemTableSize bounds. The memtable log is mapped at twice the memtable size and addressed with
// 32-bit offsets, so 2 * MemTableSize must fit a u32: at most 2^31 - 1. (The arena alone would
// allow up to 3303821022, where ArenaSizeFor reaches 2^32 - 1 exactly.) At the low end a write
// batch must hold a one-entry transaction: a transaction counts its end marker from the start and
// adding an entry needs count + 1 < maxBatchCount, so maxBatchCount must be at least 3, which
// takes 1920 bytes.
inline constexpr int64_t kMaxMemTableSize = (int64_t{1} << 31) - 1;
inline constexpr int64_t kMinMemTableSize = 1920;
static_assert(ArenaSizeFor(kMaxMemTableSize) <= kMaxArenaSize);
static_assert(ArenaSizeFor(3303821022) == kMaxArenaSize &&
              ArenaSizeFor(3303821023) > kMaxArenaSize);
static_assert(MaxBatchCountFor(kMinMemTableSize) == 3 &&
              MaxBatchCountFor(kMinMemTableSize - 1) == 2);

struct Options {
  std::string Dir;       // manifest, key registry, memtable logs and tables
  std::string ValueDir;  // value-log files and the discard statistics
  bool SyncWrites = false;
  int NumVersionsToKeep = 1;
  bool ReadOnly = false;
  // Receives the engine's messages; null = silent.
  std::shared_ptr<ketradb::Logger> Logger;
  options::CompressionType Compression = options::CompressionType::kSnappy;
  bool InMemory = false;
  bool MetricsEnabled = true;

  int64_t MemTableSize = int64_t{64} << 20;
  int64_t BaseTableSize = int64_t{2} << 20;
  int64_t BaseLevelSize = int64_t{10} << 20;
  int LevelSizeMultiplier = 10;
  int TableSizeMultiplier = 2;
  int MaxLevels = 7;

  double VLogPercentile = 0.0;  // 0 = fixed ValueThreshold
  int64_t ValueThreshold = kMaxValueThreshold;
  int NumMemtables = 5;
  int BlockSize = 4096;
  double BloomFalsePositive = 0.01;
  int64_t BlockCacheSize = int64_t{256} << 20;  // 0 = no block cache
  int64_t IndexCacheSize = 0;                   // 0 = no index cache

  int NumLevelZeroTables = 5;
  int NumLevelZeroTablesStall = 15;

  int64_t ValueLogFileSize = (int64_t{1} << 30) - 1;
  uint32_t ValueLogMaxEntries = 1000000;

  int NumCompactors = 4;
  bool CompactL0OnClose = false;
  bool LmaxCompaction = false;
  int ZSTDCompressionLevel = 1;

  bool VerifyValueChecksum = false;
  // Replay of a memtable or value log normally refuses to open when whole entries follow a
  // damaged one (a checksum mismatch or a broken transaction in the middle of the log), because
  // ending the log there would silently drop committed data. Set by an operator to accept that
  // loss: the log then ends at the damage, a warning names the file and offset, and the rest of
  // the file is truncated. A torn tail (nothing whole after the damage) never needs it.
  bool AcceptLogDamage = false;

  // Master key: empty, or 16, 24 or 32 bytes (checked when the key registry opens).
  std::vector<uint8_t> EncryptionKey;
  core::Duration EncryptionKeyRotationDuration = std::chrono::hours(24 * 10);

  bool BypassLockGuard = false;
  options::ChecksumVerificationMode ChecksumVerificationMode =
      options::ChecksumVerificationMode::kVerifyNone;
  bool DetectConflicts = true;
  int NamespaceOffset = -1;  // -1 = namespaces off
  uint16_t ExternalMagicVersion = 0;

  // Caller-supplied timestamps; not used by this program.
  bool managedTxns = false;
  // Derived by checkAndSetOptions.
  int64_t maxBatchCount = 0;
  int64_t maxBatchSize = 0;
  double maxValueThreshold = 0;

  // Copies with one field changed.
  Options WithLogger(std::shared_ptr<ketradb::Logger> logger) const;
  Options WithSyncWrites(bool sync) const;

  // The engine's logging calls: nothing happens when Logger is null.
  void Errorf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Warningf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Infof(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Debugf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};

// The defaults above with Dir = ValueDir = path and the default logger (standard error, INFO).
Options DefaultOptions(std::string path);

// Validates `opt` and fills its derived fields; stops at the first failure:
//   NumCompactors == 1                -> "Cannot have 1 compactor. Need at least 2"
//   InMemory with Dir or ValueDir     -> "Cannot use ketradb in Disk-less mode with Dir or
//                                         ValueDir set"
//   MemTableSize outside [kMinMemTableSize, kMaxMemTableSize]
//                                     -> "Invalid MemTableSize <value>, must be in range
//                                         [1920, 2147483647] ..." (with the reasons)
//   NumMemtables, BlockSize or MaxLevels below 1
//                                     -> "Invalid <Field> <value>, must be at least 1"
//   (derive maxBatchSize, maxBatchCount, maxValueThreshold)
//   VLogPercentile outside [0, 1]     -> "vlogPercentile must be within range of 0.0-1.0"
//   ValueThreshold < 0                -> "Invalid ValueThreshold <value>, must not be negative"
//   ValueThreshold > 1048576          -> "Invalid ValueThreshold, must be less or equal to 1048576"
//   ValueThreshold > maxBatchSize     -> "Valuethreshold %d greater than max batch size of %d.
//                                         Either reduce opt.ValueThreshold or increase
//                                         opt.MemTableSize."
//   ValueLogFileSize outside [1 MiB, 2 GiB) -> "Invalid ValueLogFileSize, must be in range
//                                         [1MB, 2GB)"
//   EncryptionKeyRotationDuration <= 0 -> "Invalid EncryptionKeyRotationDuration <value>, must be
//                                         positive" (a new data key for every new file otherwise)
//   (ReadOnly turns CompactL0OnClose off)
//   compression or encryption with BlockCacheSize 0
//                                     -> "BlockCacheSize should be set since
//                                         compression/encryption are enabled"
core::Error checkAndSetOptions(Options& opt);

}  // namespace ketradb
