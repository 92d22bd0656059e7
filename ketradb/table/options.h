#pragma once
// The table layer's options: what a builder writes and how a reader checks and caches.
//
// Thread safety: a value type; the caches and the arena pool it points to are shared and
// thread-safe.
#include <cstdint>
#include <memory>

#include "ketradb/cache/cache.h"
#include "ketradb/fs/fs.h"
#include "ketradb/key_registry_format.h"
#include "ketradb/options/codes.h"
#include "ketradb/table/allocator.h"

namespace ketradb {
struct Options;
}

namespace ketradb::table {

struct Block;
class TableIndex;

// The block cache holds decoded blocks by (table id u32, block index u32) packed big-endian
// into 64 bits; the index cache holds decrypted indexes of encrypted tables by table id.
// Handles are shared pointers: a block or index handed out by Get stays alive while the caller
// holds it, whatever the cache does meanwhile.
using BlockCache = Cache<std::shared_ptr<const Block>>;
using IndexCache = Cache<std::shared_ptr<const TableIndex>>;

// Iterator option bits.
inline constexpr int REVERSED = 2;  // from the largest key down
inline constexpr int NOCACHE = 4;   // blocks read are not inserted into the block cache

struct Options {
  bool ReadOnly = false;
  bool MetricsEnabled = true;
  uint64_t TableSize = 0;      // target table size
  uint64_t tableCapacity = 0;  // derived by the builder: floor(0.95 * TableSize)
  options::ChecksumVerificationMode ChkMode = options::ChecksumVerificationMode::kVerifyNone;
  double BloomFalsePositive = 0;  // 0 = no bloom filter
  int BlockSize = 4096;
  std::shared_ptr<const ketradb::DataKey> DataKey;  // null = not encrypted
  options::CompressionType Compression = options::CompressionType::kNone;
  std::shared_ptr<table::BlockCache> BlockCache;  // null = no block cache
  std::shared_ptr<table::IndexCache> IndexCache;  // null = no index cache
  std::shared_ptr<AllocatorPool> AllocPool;       // null = arenas are not reused
  int ZSTDCompressionLevel = 1;
  std::shared_ptr<FileSystem> FS;  // where table files are created and removed; null = POSIX
};

// buildTableOptions: the table options of a database with `opt`, the current data key and the
// engine's shared caches and arena pool.
Options BuildTableOptions(const ketradb::Options& opt, std::shared_ptr<const ketradb::DataKey> key,
                          std::shared_ptr<table::BlockCache> blockCache,
                          std::shared_ptr<table::IndexCache> indexCache,
                          std::shared_ptr<AllocatorPool> pool);

}  // namespace ketradb::table
