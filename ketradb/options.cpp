/*
 * Builds the engine's configuration record and validates it. The With operations change a copy and
 * leave the receiver alone, while checkAndSetOptions works on the caller's record in place and
 * returns at the first broken rule. It derives the batch limits midway, once MemTableSize is known
 * to be in range and before ValueThreshold is compared with them. A refused record may therefore
 * already hold new derived values.
 */
#include "ketradb/options.h"

#include <algorithm>
#include <cstdarg>
#include <utility>

#include "ketradb/base/errors.h"

namespace ketradb {
namespace {

constexpr int64_t kMinValueLogFileSize = int64_t{1} << 20;
// This bound is exclusive: 2147483647 passes, 2147483648 does not. The shift is done in 64 bits
// because the result does not fit a 32-bit int.
constexpr int64_t kMaxValueLogFileSize = int64_t{2} << 30;

// An empty Error tests false, which lets callers return the result directly from an if.
core::Error CheckAtLeastOne(const char* field, int64_t value) {
  if (value >= 1) return {};
  return Errorf("Invalid %s %lld, must be at least 1", field, static_cast<long long>(value));
}

}  // namespace

Options DefaultOptions(std::string path) {
  Options opt;
  // Dir must be copied before the next line moves path away.
  opt.Dir = path;
  opt.ValueDir = std::move(path);
  opt.Logger = NewDefaultLogger(LogLevel::kInfo);
  return opt;
}

// The parameter type is qualified because inside Options the plain name Logger means the member.
Options Options::WithLogger(std::shared_ptr<ketradb::Logger> logger) const {
  Options copy = *this;
  copy.Logger = std::move(logger);
  return copy;
}

Options Options::WithSyncWrites(bool sync) const {
  Options copy = *this;
  copy.SyncWrites = sync;
  return copy;
}

// Variadic arguments cannot be passed on to another function directly, so they travel as a
// va_list. The null test comes before va_start, so va_end is not skipped.
#define KETRADB_OPTIONS_LOG(name, level)              \
  void Options::name(const char* format, ...) const { \
    if (!Logger) return;                              \
    va_list args;                                     \
    va_start(args, format);                           \
    Logger->Logv(level, format, args);                \
    va_end(args);                                     \
  }
KETRADB_OPTIONS_LOG(Errorf, LogLevel::kError)
KETRADB_OPTIONS_LOG(Warningf, LogLevel::kWarning)
KETRADB_OPTIONS_LOG(Infof, LogLevel::kInfo)
KETRADB_OPTIONS_LOG(Debugf, LogLevel::kDebug)
#undef KETRADB_OPTIONS_LOG

core::Error checkAndSetOptions(Options& opt) {
  // Errorf here is the free function that builds an error, not the logging member of Options.
  if (opt.NumCompactors == 1) return Errorf("Cannot have 1 compactor. Need at least 2");
  if (opt.InMemory && (!opt.Dir.empty() || !opt.ValueDir.empty())) {
    return Errorf("Cannot use ketradb in Disk-less mode with Dir or ValueDir set");
  }
  if (opt.MemTableSize < kMinMemTableSize || opt.MemTableSize > kMaxMemTableSize) {
    return Errorf(
        "Invalid MemTableSize %lld, must be in range [%lld, %lld] (a write batch must hold a "
        "one-entry transaction; the memtable log is mapped at twice this size with 32-bit "
        "offsets)",
        static_cast<long long>(opt.MemTableSize), static_cast<long long>(kMinMemTableSize),
        static_cast<long long>(kMaxMemTableSize));
  }
  // Values the rest of the engine divides by or sizes queues with.
  if (auto err = CheckAtLeastOne("NumMemtables", opt.NumMemtables)) return err;
  if (auto err = CheckAtLeastOne("BlockSize", opt.BlockSize)) return err;
  if (auto err = CheckAtLeastOne("MaxLevels", opt.MaxLevels)) return err;

  opt.maxBatchSize = MaxBatchSizeFor(opt.MemTableSize);
  opt.maxBatchCount = MaxBatchCountFor(opt.MemTableSize);
  opt.maxValueThreshold = static_cast<double>(std::min(kMaxValueThreshold, opt.maxBatchSize));

  if (!(opt.VLogPercentile >= 0.0 && opt.VLogPercentile <= 1.0)) {  // NaN fails too
    return Errorf("vlogPercentile must be within range of 0.0-1.0");
  }
  if (opt.ValueThreshold < 0) {
    return Errorf("Invalid ValueThreshold %lld, must not be negative",
                  static_cast<long long>(opt.ValueThreshold));
  }
  if (opt.ValueThreshold > kMaxValueThreshold) {
    return Errorf("Invalid ValueThreshold, must be less or equal to %lld",
                  static_cast<long long>(kMaxValueThreshold));
  }
  // Reached only when maxBatchSize is under 1 MiB, that is, with memtables below about 6.67 MiB.
  if (opt.ValueThreshold > opt.maxBatchSize) {
    return Errorf(
        "Valuethreshold %lld greater than max batch size of %lld. Either reduce "
        "opt.ValueThreshold or increase opt.MemTableSize.",
        static_cast<long long>(opt.ValueThreshold), static_cast<long long>(opt.maxBatchSize));
  }
  if (opt.ValueLogFileSize < kMinValueLogFileSize || opt.ValueLogFileSize >= kMaxValueLogFileSize) {
    return Errorf("Invalid ValueLogFileSize, must be in range [1MB, 2GB)");
  }
  // Zero or less would make every new log file and table mint a data key of its own.
  if (opt.EncryptionKeyRotationDuration <= core::Duration::zero()) {
    return Errorf("Invalid EncryptionKeyRotationDuration %s, must be positive",
                  core::FormatDuration(opt.EncryptionKeyRotationDuration).c_str());
  }
  // The caller's setting is overwritten rather than refused.
  if (opt.ReadOnly) opt.CompactL0OnClose = false;

  // Snappy is the default, so setting BlockCacheSize to 0 also requires turning compression off.
  const bool needs_cache =
      opt.Compression != options::CompressionType::kNone || !opt.EncryptionKey.empty();
  if (needs_cache && opt.BlockCacheSize == 0) {
    return Errorf("BlockCacheSize should be set since compression/encryption are enabled");
  }
  return {};
}

}  // namespace ketradb
