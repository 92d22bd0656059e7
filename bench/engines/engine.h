#pragma once
// Engine: the small key-value surface the engine benchmark drives, with one adapter per store
// (ketradb always; RocksDB and LevelDB when the build found them).
//
// Every adapter opens its store with the same settings: Snappy compression, a 64 MiB memtable
// (write buffer), a 256 MiB block cache and a 10 bits-per-key bloom filter (ketradb: a false
// positive rate of 0.001, which its filters turn into 10 bits per key). `sync` makes every write
// durable before it returns (ketradb: SyncWrites; the peers: WriteOptions::sync); nothing is synced
// otherwise.
//
// Thread safety: Put, Get and NewCursor may be called from several threads at once; a Cursor
// belongs to one thread. Close once, after every other call has returned.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace bench {

struct EngineOptions {
  std::string dir;  // created empty by the caller
  bool sync = false;
  // ketradb only: values of at least this many bytes go to the value log; -1 = the default.
  int64_t valueThreshold = -1;
};

// A forward cursor over the whole store in key order.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual void SeekToFirst() = 0;
  // The first key at or after `key`.
  virtual void Seek(std::string_view key) = 0;
  virtual bool Valid() const = 0;
  virtual void Next() = 0;
  // REQUIRES: Valid(). Views valid until the next move.
  virtual std::string_view key() const = 0;
  // REQUIRES: Valid(). Copies the value (loading it when the store keeps it apart).
  virtual core::Error value(std::string* out) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual core::Error Put(std::string_view key, std::string_view value) = 0;
  // True and the value in `out` when the key is there, false when it is not.
  virtual core::Result<bool> Get(std::string_view key, std::string* out) = 0;
  // Null when the adapter has no cursor. `scan`: the cursor will walk many entries from one
  // position (rather than read one entry after each seek), so reading ahead pays.
  virtual std::unique_ptr<Cursor> NewCursor(bool scan) = 0;
  // Whether background work the store would do on its own is still to come or running: a
  // compaction its levels call for, or a flush of a full memtable. False once it has settled.
  virtual core::Result<bool> CompactionPending() = 0;
  // The store's own report of its levels (tables and bytes per level).
  virtual std::string LevelShape() = 0;
  virtual core::Error Close() = 0;
};

// One store the build knows: its name on the command line, a description of the build it links
// (version, and for the peers whether it is the release build or the distribution's) and how to
// open it.
struct EngineKind {
  std::string name;
  std::string build;
  core::Result<std::unique_ptr<Engine>> (*open)(const EngineOptions&);
};

// ketradb first, then the peers built in.
const std::vector<EngineKind>& Engines();

core::Result<std::unique_ptr<Engine>> OpenKetradb(const EngineOptions& opt);
#ifdef KETRADB_BENCH_ROCKSDB
core::Result<std::unique_ptr<Engine>> OpenRocksdb(const EngineOptions& opt);
#endif
#ifdef KETRADB_BENCH_LEVELDB
core::Result<std::unique_ptr<Engine>> OpenLeveldb(const EngineOptions& opt);
#endif

}  // namespace bench
