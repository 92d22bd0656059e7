#pragma once
// MemTable: one memtable, a skiplist and (unless in memory) its write-ahead log, the LogFile
// "<Dir>/<fid as five digits>.mem". The log always receives an entry before the skiplist, so
// after a crash the log replays everything the skiplist held (as far as the log was synced).
//
// Lifecycle: mutable (receives Put from the write path) -> immutable (waiting for its flush) ->
// flushed -> freed when the last reference to its skiplist is dropped; that last reference deletes
// the log file (unless KeepLog was called or the database is read-only). The MemTable object holds
// one reference and drops it when destroyed; readers take their own with Skiplist::IncrRef.
//
// Thread safety: Put, SyncWAL and UpdateSkipList are called by one thread at a time (the write
// path, or the open that replays). Reads of the skiplist need no lock (see skiplist.h).
// MaxVersion, IsFull and the accessors may be called from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "ketradb/base/value_struct.h"
#include "ketradb/log_file.h"
#include "ketradb/options.h"
#include "ketradb/skiplist/skiplist.h"

namespace ketradb {

class KeyRegistry;

inline constexpr std::string_view kMemFileExt = ".mem";

// "<dir>/<fid as five decimal digits>.mem".
std::string MemTableFilePath(const std::string& dir, uint32_t fid);

// "Log truncate required to run DB. This might result in data loss".
inline const core::Error ErrTruncateNeeded =
    core::Error::New("Log truncate required to run DB. This might result in data loss");

class MemTable {
 public:
  MemTable(const MemTable&) = delete;
  MemTable& operator=(const MemTable&) = delete;
  ~MemTable();  // drops this object's skiplist reference

  // openMemTable: creates the skiplist (arena ArenaSizeFor(MemTableSize)); in memory that is
  // all. Otherwise opens the log MemTableFilePath(Dir, fid) with `flags` and mapped size
  // 2 * MemTableSize ("While opening memtable: <path>"). A new file is returned as is
  // (`*created` set); an existing one is replayed into the skiplist with UpdateSkipList ("while
  // updating skiplist"). REQUIRES: `opt` passed checkAndSetOptions; `registry` outlives the
  // memtable (may be null only without an encryption key).
  static core::Result<std::unique_ptr<MemTable>> Open(const Options& opt, KeyRegistry* registry,
                                                      uint32_t fid, uint32_t flags,
                                                      bool* created = nullptr);

  // Appends the entry (key, v's meta, user meta, expiry, value) to the log ("cannot write entry to
  // WAL file"); a transaction-end marker (kMetaTxnEnd) stops there and never enters the skiplist.
  // Otherwise inserts it into the skiplist, raises MaxVersion to the key's version and counts
  // "ketradb_write_bytes_l0". REQUIRES: a versioned key of at most kMaxLogKeyLen bytes; room in
  // the arena (the write path checks IsFull before each batch; the arena has room for a batch).
  core::Error Put(std::string_view key, const ValueStruct& v);

  // Writes the log's new entries back to disk synchronously (SyncWrites). No-op in memory.
  core::Error SyncWAL();

  // Replays the log from its start into the skiplist, exactly as stored (transactions whole or
  // not at all), then cuts the file at the valid end. A read-only database refuses to cut when
  // anything but zeros lies beyond the valid end: "end offset: %d < size: %d" wrapping
  // ErrTruncateNeeded. Damage in the middle of the log fails with ErrLogDamaged (unless
  // AcceptLogDamage). Errors of the walk are wrapped "while iterating wal: ...".
  core::Error UpdateSkipList();

  // The skiplist's arena reached MemTableSize, or (with a log) the log's append offset did.
  bool IsFull() const;
  // True when no entry was put (or replayed).
  bool Empty() const { return sl_->Empty(); }
  uint64_t MaxVersion() const { return max_version_.load(std::memory_order_acquire); }
  Skiplist* sl() const { return sl_; }
  // Null in memory.
  LogFile* wal() const { return wal_.get(); }
  uint32_t Fid() const { return fid_; }

  // Keeps the log file when the skiplist is freed (closing the database with this memtable not
  // flushed: the next open replays it).
  void KeepLog() { keep_log_->store(true, std::memory_order_release); }

 private:
  MemTable(const Options& opt, uint32_t fid);

  const Options opt_;
  const uint32_t fid_;
  const int64_t arena_size_;
  Skiplist* sl_ = nullptr;
  std::shared_ptr<LogFile> wal_;
  std::shared_ptr<std::atomic<bool>> keep_log_;
  std::atomic<uint64_t> max_version_{0};
};

// The memtable logs found in Dir at open (openMemTables): every "<number>.mem", replayed oldest
// first; those with entries in `imm` (oldest first), empty ones released at once (deleting their
// files unless read-only). next_fid = highest number + 1 (1 when none). In memory: nothing.
// Errors: "Unable to open mem dir.", "Unable to parse log id." (a ".mem" name that is not a
// decimal u32), "while opening fid: %d".
struct OpenedMemTables {
  std::vector<std::unique_ptr<MemTable>> imm;
  uint32_t next_fid = 1;
};
core::Result<OpenedMemTables> OpenMemTables(const Options& opt, KeyRegistry* registry);

// newMemTable: a fresh memtable with the log `fid` (created exclusively; an existing file is the
// error "File <path> already exists"). The caller advances its next number on success.
core::Result<std::unique_ptr<MemTable>> NewMemTable(const Options& opt, KeyRegistry* registry,
                                                    uint32_t fid);

}  // namespace ketradb
