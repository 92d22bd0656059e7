/*
 * Pins the option defaults, the limits derived from them and the message of each refusal by
 * checkAndSetOptions. Refusals are table driven: a case starts from fresh defaults, applies its
 * change and must fail with the listed text, while another table holds edge values that must pass.
 * Further tests follow the memtable size through the batch limits to the arena size, and capture
 * log calls with a small logger. An Error tests true on failure, so ASSERT_FALSE around the
 * validation means the options were accepted.
 */
#include "ketradb/options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace ketradb {
namespace {

TEST(OptionsTest, DefaultsAndDerivedLimits) {
  Options opt = DefaultOptions("/data/db");
  EXPECT_EQ(opt.Dir, "/data/db");
  EXPECT_EQ(opt.ValueDir, "/data/db");
  EXPECT_FALSE(opt.SyncWrites);
  EXPECT_EQ(opt.NumVersionsToKeep, 1);
  EXPECT_NE(opt.Logger, nullptr);
  EXPECT_EQ(opt.Compression, options::CompressionType::kSnappy);
  EXPECT_TRUE(opt.MetricsEnabled);
  EXPECT_EQ(opt.MemTableSize, 64 << 20);
  EXPECT_EQ(opt.BaseTableSize, 2 << 20);
  EXPECT_EQ(opt.BaseLevelSize, 10 << 20);
  EXPECT_EQ(opt.LevelSizeMultiplier, 10);
  EXPECT_EQ(opt.TableSizeMultiplier, 2);
  EXPECT_EQ(opt.MaxLevels, 7);
  EXPECT_EQ(opt.ValueThreshold, 1048576);
  EXPECT_EQ(opt.NumMemtables, 5);
  EXPECT_EQ(opt.BlockSize, 4096);
  EXPECT_DOUBLE_EQ(opt.BloomFalsePositive, 0.01);
  EXPECT_EQ(opt.BlockCacheSize, 256 << 20);
  EXPECT_EQ(opt.IndexCacheSize, 0);
  EXPECT_EQ(opt.NumLevelZeroTables, 5);
  EXPECT_EQ(opt.NumLevelZeroTablesStall, 15);
  // One byte less than 1 GiB.
  EXPECT_EQ(opt.ValueLogFileSize, 1073741823);
  EXPECT_EQ(opt.ValueLogMaxEntries, 1000000u);
  EXPECT_EQ(opt.NumCompactors, 4);
  EXPECT_EQ(opt.ZSTDCompressionLevel, 1);
  EXPECT_FALSE(opt.AcceptLogDamage);
  EXPECT_TRUE(opt.EncryptionKey.empty());
  EXPECT_EQ(opt.EncryptionKeyRotationDuration, std::chrono::hours(240));
  EXPECT_EQ(opt.ChecksumVerificationMode, options::ChecksumVerificationMode::kVerifyNone);
  EXPECT_TRUE(opt.DetectConflicts);
  EXPECT_EQ(opt.NamespaceOffset, -1);
  EXPECT_EQ(opt.ExternalMagicVersion, 0);

  // The derived fields are 0 until this call, so the checks below make sense only if it succeeds.
  ASSERT_FALSE(checkAndSetOptions(opt));
  // 15 * 67108864 / 100 is 10066329.6, cut to 10066329; dividing that by the 96-byte node size
  // gives 104857.
  EXPECT_EQ(opt.maxBatchSize, 10066329);
  EXPECT_EQ(opt.maxBatchCount, 104857);
  // The batch size is far above 1 MiB here, so the fixed 1 MiB cap is the smaller of the two.
  EXPECT_DOUBLE_EQ(opt.maxValueThreshold, 1048576.0);
}

TEST(OptionsTest, SmallMemtableCapsTheValueThreshold) {
  Options opt = DefaultOptions("/d");
  opt.MemTableSize = 1 << 20;
  // The default threshold of 1048576 would exceed this memtable's batch size and be refused.
  opt.ValueThreshold = 1000;
  ASSERT_FALSE(checkAndSetOptions(opt));
  // 15 * 1048576 / 100 is cut to 157286, and 157286 / 96 to 1638.
  EXPECT_EQ(opt.maxBatchSize, 157286);
  EXPECT_EQ(opt.maxBatchCount, 1638);
  // The cap comes from the batch size, which is now below 1 MiB, and not from the 1000 set above.
  EXPECT_DOUBLE_EQ(opt.maxValueThreshold, 157286.0);
}

// A change of the default options that checkAndSetOptions must refuse, with its message.
struct RefusalCase {
  const char* name;
  std::function<void(Options&)> change;
  // Compared in full, so any change of wording in checkAndSetOptions must be repeated in the
  // tables.
  std::string message;
};

void ExpectRefused(const std::vector<RefusalCase>& cases) {
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case keeps one change from leaking into the next.
    Options opt = DefaultOptions("/d");
    c.change(opt);
    core::Error err = checkAndSetOptions(opt);
    // An accepted case ends the helper here, before a message is read from an empty error; the
    // cases after it do not run.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(OptionsTest, ValidationMessages) {
  // DefaultOptions fills both directories, which is why switching InMemory on is enough to be
  // refused.
  const std::vector<RefusalCase> cases = {
      {"one compactor", [](Options& o) { o.NumCompactors = 1; },
       "Cannot have 1 compactor. Need at least 2"},
      {"in memory with dir", [](Options& o) { o.InMemory = true; },
       "Cannot use ketradb in Disk-less mode with Dir or ValueDir set"},
      {"in memory with value dir only",
       [](Options& o) {
         o.InMemory = true;
         // ValueDir stays set, so this reaches the second half of the directory test.
         o.Dir.clear();
       },
       "Cannot use ketradb in Disk-less mode with Dir or ValueDir set"},
      {"percentile above 1", [](Options& o) { o.VLogPercentile = 1.5; },
       "vlogPercentile must be within range of 0.0-1.0"},
      {"percentile negative", [](Options& o) { o.VLogPercentile = -0.1; },
       "vlogPercentile must be within range of 0.0-1.0"},
      {"percentile NaN", [](Options& o) { o.VLogPercentile = std::nan(""); },
       "vlogPercentile must be within range of 0.0-1.0"},
      {"threshold above 1 MiB", [](Options& o) { o.ValueThreshold = 1048577; },
       "Invalid ValueThreshold, must be less or equal to 1048576"},
      {"threshold above batch size",
       [](Options& o) {
         o.MemTableSize = 1 << 20;
         // 200000 is under the 1 MiB limit but over the batch size of 157286, so the earlier
         // threshold rules let it through.
         o.ValueThreshold = 200000;
       },
       "Valuethreshold 200000 greater than max batch size of 157286. Either reduce "
       "opt.ValueThreshold or increase opt.MemTableSize."},
      {"vlog file too small", [](Options& o) { o.ValueLogFileSize = (1 << 20) - 1; },
       "Invalid ValueLogFileSize, must be in range [1MB, 2GB)"},
      {"vlog file 2 GiB", [](Options& o) { o.ValueLogFileSize = int64_t{2} << 30; },
       "Invalid ValueLogFileSize, must be in range [1MB, 2GB)"},
      {"compression without cache", [](Options& o) { o.BlockCacheSize = 0; },
       "BlockCacheSize should be set since compression/encryption are enabled"},
      {"encryption without cache",
       [](Options& o) {
         // With compression off, the key alone makes the cache necessary. Validation looks only at
         // whether the key is empty, not at its bytes.
         o.Compression = options::CompressionType::kNone;
         o.EncryptionKey.assign(16, 1);
         o.BlockCacheSize = 0;
       },
       "BlockCacheSize should be set since compression/encryption are enabled"},
      {"zero memtable", [](Options& o) { o.MemTableSize = 0; },
       "Invalid MemTableSize 0, must be in range [1920, 2147483647] (a write batch must hold a "
       "one-entry transaction; the memtable log is mapped at twice this size with 32-bit "
       "offsets)"},
      {"no memtables", [](Options& o) { o.NumMemtables = 0; },
       "Invalid NumMemtables 0, must be at least 1"},
      {"negative block size", [](Options& o) { o.BlockSize = -1; },
       "Invalid BlockSize -1, must be at least 1"},
      {"no levels", [](Options& o) { o.MaxLevels = 0; }, "Invalid MaxLevels 0, must be at least 1"},
      // The first failing rule wins.
      {"first rule first",
       [](Options& o) {
         o.NumCompactors = 1;
         // This value would be refused on its own, but the compactor rule runs earlier and
         // supplies the message.
         o.ValueThreshold = 1 << 30;
       },
       "Cannot have 1 compactor. Need at least 2"},
  };
  ExpectRefused(cases);
}

// Options that cannot work are refused at open instead of failing later (an abort when the
// arena passes 2^32, every transaction "too big", a data key minted for every new file).
TEST(OptionsTest, ImpossibleOptionsAreRefused) {
  // The common tail of the memtable messages. It is a std::string so that the literals in the
  // table can be joined to it with +.
  const std::string memtable_range =
      ", must be in range [1920, 2147483647] (a write batch must hold a one-entry transaction; the "
      "memtable log is mapped at twice this size with 32-bit offsets)";
  // The memtable sizes sit on both sides of the range. 1919 just misses: 15 * 1919 / 100 gives
  // 287, and 287 / 96 gives 2 entries where 3 are needed. 2 GiB is one byte above the maximum.
  const std::vector<RefusalCase> cases = {
      {"4 GiB memtable", [](Options& o) { o.MemTableSize = int64_t{4} << 30; },
       "Invalid MemTableSize 4294967296" + memtable_range},
      {"2 GiB memtable: the log mapping passes 2^32 - 1",
       [](Options& o) { o.MemTableSize = int64_t{2} << 30; },
       "Invalid MemTableSize 2147483648" + memtable_range},
      {"memtable whose batch holds no entry", [](Options& o) { o.MemTableSize = 100; },
       "Invalid MemTableSize 100" + memtable_range},
      {"memtable whose batch holds two entries", [](Options& o) { o.MemTableSize = 1919; },
       "Invalid MemTableSize 1919" + memtable_range},
      {"negative memtable", [](Options& o) { o.MemTableSize = -1; },
       "Invalid MemTableSize -1" + memtable_range},
      {"negative value threshold", [](Options& o) { o.ValueThreshold = -1; },
       "Invalid ValueThreshold -1, must not be negative"},
      {"zero rotation period",
       [](Options& o) { o.EncryptionKeyRotationDuration = core::Duration::zero(); },
       "Invalid EncryptionKeyRotationDuration 0s, must be positive"},
      {"negative rotation period",
       [](Options& o) { o.EncryptionKeyRotationDuration = -std::chrono::seconds(1); },
       "Invalid EncryptionKeyRotationDuration -1s, must be positive"},
  };
  ExpectRefused(cases);
}

TEST(OptionsTest, MemtableBoundsFollowTheArenaFormula) {
  // The largest memtable: its log mapping is 2^32 - 2 bytes and its arena fits 32-bit offsets.
  Options big = DefaultOptions("/d");
  big.MemTableSize = kMaxMemTableSize;
  ASSERT_FALSE(checkAndSetOptions(big));
  EXPECT_EQ(2 * big.MemTableSize, int64_t{UINT32_MAX} - 1);
  // The sum is 2147483647 + 322122547 for the batch bytes + 3355443 * 96 for the nodes.
  EXPECT_EQ(ArenaSizeFor(big.MemTableSize), 2791728722);
  EXPECT_LE(ArenaSizeFor(big.MemTableSize), kMaxArenaSize);
  // The smallest: a one-entry transaction fits its batch limits.
  Options small = DefaultOptions("/d");
  small.MemTableSize = kMinMemTableSize;
  // The default threshold is far above this memtable's batch size of 288 bytes, so it has to be
  // lowered for the record to pass.
  small.ValueThreshold = 0;
  ASSERT_FALSE(checkAndSetOptions(small));
  // 15 * 1920 / 100 is exactly 288, which holds exactly three 96-byte nodes.
  EXPECT_EQ(small.maxBatchSize, 288);
  EXPECT_EQ(small.maxBatchCount, 3);
  // The defaults: 64 MiB + one batch of 10066329 bytes and 104857 full nodes.
  Options def = DefaultOptions("/d");
  ASSERT_FALSE(checkAndSetOptions(def));
  // Ties the formula to the fields that validation derived. The node size is written as a number,
  // so a change of kMaxNodeSize shows up here.
  EXPECT_EQ(ArenaSizeFor(def.MemTableSize),
            def.MemTableSize + def.maxBatchSize + def.maxBatchCount * 96);
  // The same sum from fixed numbers, which also catches the formula and the derived fields
  // drifting together.
  EXPECT_EQ(ArenaSizeFor(def.MemTableSize), 67108864 + 10066329 + 104857 * 96);
}

TEST(OptionsTest, AcceptedEdges) {
  // Values on the accepted side of the limits: both ends of the threshold range, the shortest
  // positive rotation period, and the smallest and largest log file. Zero compactors pass because
  // the rule refuses exactly 1.
  const std::vector<std::function<void(Options&)>> changes = {
      [](Options& o) { o.ValueThreshold = 1048576; },
      [](Options& o) { o.ValueThreshold = 0; },
      [](Options& o) { o.EncryptionKeyRotationDuration = std::chrono::nanoseconds(1); },
      [](Options& o) { o.ValueLogFileSize = 1 << 20; },
      [](Options& o) { o.ValueLogFileSize = (int64_t{2} << 30) - 1; },
      [](Options& o) { o.VLogPercentile = 1.0; },
      [](Options& o) { o.NumCompactors = 0; },
      [](Options& o) {
        // With no compression and the default empty key, nothing requires a block cache, so size 0
        // is valid.
        o.Compression = options::CompressionType::kNone;
        o.BlockCacheSize = 0;
      },
      [](Options& o) {
        // In-memory mode passes once both directories are cleared.
        o.InMemory = true;
        o.Dir.clear();
        o.ValueDir.clear();
      },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    Options opt = DefaultOptions("/d");
    changes[i](opt);
    // The changes have no names, so the index identifies a failing one, and EXPECT lets the others
    // still run.
    EXPECT_FALSE(checkAndSetOptions(opt)) << "case " << i;
  }
}

TEST(OptionsTest, ReadOnlyTurnsCompactL0OnCloseOff) {
  Options opt = DefaultOptions("/d");
  // The first validation shows that a writable database keeps the flag, so its loss further down
  // must come from ReadOnly. The record can be validated again because the derived fields are
  // recomputed from MemTableSize.
  opt.CompactL0OnClose = true;
  ASSERT_FALSE(checkAndSetOptions(opt));
  EXPECT_TRUE(opt.CompactL0OnClose);
  opt.ReadOnly = true;
  ASSERT_FALSE(checkAndSetOptions(opt));
  EXPECT_FALSE(opt.CompactL0OnClose);
}

// Keeps log lines in memory as level number, colon and text, so a test can check level, formatting
// and order together.
class RecordingLogger : public Logger {
 public:
  void Log(LogLevel level, std::string_view message) override {
    // The view is copied into a string, so the line stays valid after the call returns.
    lines.push_back(std::to_string(static_cast<int>(level)) + ":" + std::string(message));
  }
  std::vector<std::string> lines;
};

TEST(OptionsTest, BuildersCopyAndLoggingIsNullSafe) {
  const Options base = DefaultOptions("/d");
  auto logger = std::make_shared<RecordingLogger>();
  // Each builder returns a new record, so the calls chain and base can be const.
  const Options quiet = base.WithLogger(nullptr).WithSyncWrites(true);
  EXPECT_EQ(quiet.Logger, nullptr);
  EXPECT_TRUE(quiet.SyncWrites);
  EXPECT_NE(base.Logger, nullptr);  // the original is unchanged
  EXPECT_FALSE(base.SyncWrites);
  quiet.Errorf("dropped %d", 1);  // no logger: nothing happens

  // The record shares ownership of the logger, so the lines it writes are visible through the
  // test's own pointer.
  const Options loud = base.WithLogger(logger);
  loud.Errorf("e%d", 1);
  loud.Warningf("w%s", "x");
  loud.Infof("i");
  loud.Debugf("d");
  // The prefixes run from 3 for errors down to 0 for debug, proving that the four methods pass
  // different levels; the text shows that the arguments were formatted.
  EXPECT_EQ(logger->lines, (std::vector<std::string>{"3:e1", "2:wx", "1:i", "0:d"}));
}

}  // namespace
}  // namespace ketradb
