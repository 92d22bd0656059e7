#pragma once
// ValueLog: the value-log files "<ValueDir>/<fid as six digits>.vlog" that hold values at least
// as long as the value threshold, with the memtables and tables keeping a 12-byte ValuePointer
// (file number, entry length, entry offset) instead. Files are LogFiles (log_file.h) without
// transaction markers; numbers start at 1 and only grow. Nothing rewrites or collects them:
// they stay until the database is removed, except header-only files, deleted at open.
//
// Every read-write open recovers the highest-numbered file (cut at its valid end) and starts a
// fresh file one number above it; appends go to that file until it passes ValueLogFileSize bytes
// or ValueLogMaxEntries entries, then it is finished (DoneWriting) and the next one is created.
//
// Thread safety: Write is called by the write path only (one batch at a time). Read,
// UpdateDiscardStats and the iterator counts may be called from any thread at the same time.
// files_mu_ guards the file set (exclusive for changes, shared for lookups); each file's own lock
// is held shared by a ReadValue for as long as it lives and exclusively to remap, truncate,
// delete or close the file. Close must not race with any other call.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "ketradb/base/entry.h"
#include "ketradb/base/value_pointer.h"
#include "ketradb/discard_stats.h"
#include "ketradb/log_file.h"
#include "ketradb/options.h"
#include "ketradb/vlog_threshold.h"

namespace ketradb {

class KeyRegistry;

inline constexpr std::string_view kVlogFileExt = ".vlog";

// "<dir>/<fid as six decimal digits>.vlog".
std::string VlogFilePath(const std::string& dir, uint32_t fid);

// One request of a write batch as the value log sees it: its entries (whose valThreshold is
// captured here if not yet) and the pointers it fills, one per entry (zero = the value stays
// inline).
struct VlogWrite {
  std::span<Entry> entries;
  std::vector<ValuePointer>* ptrs;
};

// A value read through a pointer. The bytes stay valid while this object lives: it holds the
// file's shared lock (the release step is its destruction).
class ReadValue {
 public:
  ReadValue() = default;
  ReadValue(ReadValue&&) noexcept = default;
  ReadValue& operator=(ReadValue&&) noexcept = default;

  std::string_view value() const { return value_; }

 private:
  friend class ValueLog;
  std::shared_ptr<LogFile> file_;
  std::shared_lock<std::shared_mutex> lock_;
  std::string plain_;  // the decrypted key and value of an encrypted file
  std::string_view value_;
};

class ValueLog {
 public:
  ValueLog(const ValueLog&) = delete;
  ValueLog& operator=(const ValueLog&) = delete;
  ~ValueLog();  // closes when Close was not called

  // init + open. In memory: an empty value log that stores nothing. Otherwise opens the discard
  // statistics, then every "<number>.vlog" in ValueDir ("Unable to open log dir.", "Unable to
  // parse log id.", "Duplicate file found. Please delete one."), deleting header-only files that
  // are not the highest ("Deleting empty file: %s"); unless read-only, cuts the highest file at
  // its valid end (damage in the middle: ErrLogDamaged unless AcceptLogDamage) and creates the
  // next file. A read-only open changes nothing.
  // REQUIRES: opt passed checkAndSetOptions; registry and threshold outlive the value log.
  static core::Result<std::unique_ptr<ValueLog>> Open(const Options& opt, KeyRegistry* registry,
                                                      VlogThreshold* threshold);

  // Appends the large values of a batch and fills every request's pointers (see the file
  // comment for rollover). Errors: "while validating writes" (a batch that could not be
  // addressed by 32-bit offsets), file errors. With SyncWrites the current file is written back
  // before returning (a failure of that is returned: the batch must not be acknowledged).
  core::Error Write(std::span<const VlogWrite> reqs);

  // The value `vp` points at. Errors: "file with ID: %d not found"; "Invalid value pointer
  // offset: %d greater than current offset: %d" (past the append offset of the current file);
  // ErrEOF (the entry passes the file's end); with VerifyValueChecksum, ErrChecksumMismatch
  // wrapped "value corrupted for vp: ..."; "Invalid read: Len: %d read at:[%d:%d]" (an entry
  // whose header does not fit its length).
  core::Result<ReadValue> Read(const ValuePointer& vp) const;

  // Adds compaction's stale-byte counts (file number -> bytes) to the discard statistics.
  void UpdateDiscardStats(const std::map<uint32_t, int64_t>& stats);

  void IncrIteratorCount() { num_active_iterators_.fetch_add(1, std::memory_order_acq_rel); }
  // The last iterator to close deletes the files queued for deletion.
  core::Error DecrIteratorCount();

  // Truncates the current file to its append offset, closes every file and the discard
  // statistics; the first error is returned. Idempotent.
  core::Error Close();

  uint32_t MaxFid() const;
  uint32_t WritableOffset() const { return writable_offset_.load(std::memory_order_acquire); }
  DiscardStats* discard_stats() const { return discard_.get(); }
  // The file numbers in the set, ascending.
  std::vector<uint32_t> Fids() const;
  // The bytes of the files of the set, headers included: the finished files whole, the current
  // one up to its append offset (not the room mapped ahead of it).
  int64_t Bytes() const;

 private:
  ValueLog(const Options& opt, KeyRegistry* registry, VlogThreshold* threshold);
  core::Error OpenFiles();
  core::Error CreateFile();
  bool RolloverDue() const;
  core::Error Rollover();
  core::Error DeleteFile(const std::shared_ptr<LogFile>& f);

  const Options opt_;
  KeyRegistry* const registry_;
  VlogThreshold* const threshold_;
  FileSystem& fs_;

  mutable std::shared_mutex files_mu_;
  std::map<uint32_t, std::shared_ptr<LogFile>> files_;  // guarded by files_mu_
  uint32_t max_fid_ = 0;                                // guarded by files_mu_
  std::vector<uint32_t> files_to_delete_;               // guarded by files_mu_
  std::atomic<int32_t> num_active_iterators_{0};
  std::atomic<uint32_t> writable_offset_{0};
  uint32_t num_entries_written_ = 0;  // the write path's
  std::unique_ptr<DiscardStats> discard_;
  bool closed_ = false;
};

}  // namespace ketradb
