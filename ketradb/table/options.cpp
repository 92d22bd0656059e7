/*
 * Copies the table-related settings of the database options into a table Options value and moves
 * in the current data key, the two shared caches and the arena pool, any of which may be null.
 */
#include "ketradb/table/options.h"

#include "ketradb/options.h"

namespace ketradb::table {

Options BuildTableOptions(const ketradb::Options& opt, std::shared_ptr<const ketradb::DataKey> key,
                          std::shared_ptr<table::BlockCache> blockCache,
                          std::shared_ptr<table::IndexCache> indexCache,
                          std::shared_ptr<AllocatorPool> pool) {
  Options t;
  t.ReadOnly = opt.ReadOnly;
  t.MetricsEnabled = opt.MetricsEnabled;
  // tableCapacity stays 0 here; the builder derives it from TableSize.
  t.TableSize = uint64_t(opt.BaseTableSize);
  t.ChkMode = opt.ChecksumVerificationMode;
  t.BloomFalsePositive = opt.BloomFalsePositive;
  t.BlockSize = opt.BlockSize;
  t.DataKey = std::move(key);
  t.Compression = opt.Compression;
  t.BlockCache = std::move(blockCache);
  t.IndexCache = std::move(indexCache);
  t.AllocPool = std::move(pool);
  t.ZSTDCompressionLevel = opt.ZSTDCompressionLevel;
  t.FS = opt.FS;
  return t;
}

}  // namespace ketradb::table
