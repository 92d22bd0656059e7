#pragma once
// LogFile: one append-only, memory-mapped log file: a memtable write-ahead log (".mem") or a
// value-log file (".vlog"). Layout (FORMATS.md, "Memtable log" and "Value log"):
//   offset 0:  data-key id, u64 big-endian (0 = not encrypted)
//   offset 8:  base IV, 12 random bytes drawn when the file is created
//   offset 20: log entries back to back, then 22 zero bytes after the last one.
// A new file is created at its mapped size (twice the memtable or value-log file size), so the
// tail beyond the entries reads as zeros.
//
// Thread safety: the append side (WriteEntry, Sync, Truncate, DoneWriting) is used by one thread
// at a time (the write path, or the replay at open). Readers of the mapping (the value log's
// Read) hold Lock() shared while they use the bytes; everything that remaps or closes the file
// (growth in WriteEntry, Truncate, Close, Delete) takes it exclusively. Size() and WriteAt() may be
// read from any thread.
//
// Invariants: kLogFileHeaderSize <= write_at_ <= size_ <= Data().size() once the header is
// written; the kMaxHeaderSize bytes after write_at_ (after the staged bytes' offset while some
// are staged), as far as the file reaches, are zero.
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "ketradb/base/entry.h"
#include "ketradb/base/log_entry.h"
#include "ketradb/fs/fs.h"
#include "ketradb/log_iterate.h"
#include "ketradb/options.h"

namespace ketradb {

class KeyRegistry;

// Entries at least this long are written through the file (MappedFile::WriteAt), shorter ones
// by stores into the mapping.
inline constexpr uint32_t kWriteThroughMin = 4096;
// A staging log (StageUntilSync) writes its staged bytes out once they reach this many.
inline constexpr size_t kMaxStagedBytes = size_t(1) << 20;

class LogFile {
 public:
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();  // unmaps and closes (without truncating) when Close was not called

  // Opens and maps `path` with `flags` (kOpen*). A new (empty) file is extended to `mapped_size`,
  // given its header by Bootstrap (the registry's current data key, fresh base IV; on failure the
  // file is removed), written back and its directory synced, and reported through `*created`.
  // An existing file is mapped at its own length; when it holds at least the header, its data key
  // is looked up in `registry` ("While opening vlog file %d"). A file shorter than the header is
  // accepted as a log without entries. write_at_ starts at kLogFileHeaderSize.
  // Errors: "while opening file: <path>" wrapping the file system's error (ErrFileExists for an
  // exclusive create of an existing file).
  // REQUIRES: registry outlives the file unless opt.EncryptionKey is empty and the file is new.
  static core::Result<std::unique_ptr<LogFile>> Open(const std::string& path, uint32_t fid,
                                                     uint32_t flags, uint64_t mapped_size,
                                                     KeyRegistry* registry, const Options& opt,
                                                     bool* created = nullptr);

  // Appends one log entry at WriteAt() (key and value encrypted with the file's data key and the
  // IV of that offset), zero-fills the kMaxHeaderSize bytes after it and advances WriteAt() and
  // Size(). Grows the file (doubling its mapping) when the entry would not fit. Returns the
  // entry's length. Errors: "Error while encoding entry for vlog." (a cipher failure), growth
  // failures. REQUIRES: key.size() <= kMaxLogKeyLen.
  core::Result<uint32_t> WriteEntry(std::string_view key, std::string_view value, uint8_t meta,
                                    uint8_t user_meta, uint64_t expires_at);
  core::Result<uint32_t> WriteEntry(const Entry& e) {
    return WriteEntry(e.Key, e.Value, e.meta, e.UserMeta, e.ExpiresAt);
  }

  // From now on WriteEntry encodes entries into a buffer in memory instead of storing them into
  // the mapping, and Sync, Truncate and Close first write the buffer to the file with one write
  // (for a memtable log with SyncWrites: one write per batch, and no page of the mapping dirtied
  // by stores, whose write-back would have to write-protect it again on every CPU). Staged
  // entries are not in Data() and not seen by Iterate until they are written; nothing reads a
  // memtable log while it is appended to. Not for value logs (read through the mapping).
  void StageUntilSync() { stage_ = true; }

  // Walks the entries from `offset` (0 = the first entry) with the transaction and
  // torn-versus-damaged rules of IterateLog, and returns the valid end. Errors as IterateLog.
  // Staged entries are not walked.
  core::Result<uint32_t> Iterate(uint32_t offset, const LogEntryFn& fn) const;

  // Writes the staged entries to the file, then the bytes appended since the last Sync (and the
  // file header, the first time) back to disk synchronously.
  core::Error Sync();

  // Cuts the file to `end` bytes (the mapping follows): nothing when Size() is already `end`.
  // WriteAt() is lowered to `end` when it lay beyond. Refused on a read-only file.
  core::Error Truncate(uint32_t end);

  // Finishes a value-log file that is rolled over: with SyncWrites writes it back ("Unable to sync
  // value log: <path>"), then truncates it to `offset` ("Unable to truncate file: <path>").
  core::Error DoneWriting(uint32_t offset);

  // Unmaps and closes the file, first truncating it to `truncate_to` when that is >= 0 and the
  // file is writable. Idempotent.
  core::Error Close(int64_t truncate_to = -1);
  // Closes the file and removes it from its directory.
  core::Error Delete();

  // The mapped bytes (the whole file). REQUIRES: Lock() held shared, or the single writer.
  std::span<const uint8_t> Data() const { return map_ ? map_->Data() : std::span<uint8_t>{}; }
  // The file's valid length: the mapping, or the end set by Truncate, or the append offset.
  uint32_t Size() const { return size_.load(std::memory_order_acquire); }
  uint32_t WriteAt() const { return write_at_.load(std::memory_order_acquire); }
  uint32_t Fid() const { return fid_; }
  const std::string& Path() const { return path_; }
  uint64_t DataKeyID() const { return data_key_id_; }
  bool Encrypted() const { return static_cast<bool>(cipher_); }
  // The file's AES-CTR keystream per entry offset (empty when not encrypted).
  const KVCipher& Cipher() const { return cipher_; }
  std::shared_mutex& Lock() const { return lock_; }

 private:
  LogFile(std::string path, uint32_t fid, const Options& opt, FileSystem& fs);
  core::Error Bootstrap(KeyRegistry* registry);
  core::Error ReadHeader(KeyRegistry* registry);
  core::Error Grow(uint64_t needed);
  // Writes staged_ (with the zero tail after it) at staged_at_ through the file. On failure the
  // bytes stay staged for the next attempt.
  core::Error WriteStaged();

  const std::string path_;
  const uint32_t fid_;
  const Options opt_;  // a copy: the file may outlive the caller's record
  FileSystem& fs_;
  mutable std::shared_mutex lock_;
  std::unique_ptr<MappedFile> map_;
  std::atomic<uint32_t> size_{0};
  std::atomic<uint32_t> write_at_{kLogFileHeaderSize};
  uint32_t synced_to_ = 0;        // bytes before this offset were written back
  std::vector<uint8_t> scratch_;  // WriteEntry's encoding of a long entry
  bool stage_ = false;            // StageUntilSync was called
  std::vector<uint8_t> staged_;   // entries encoded but not yet in the file
  uint32_t staged_at_ = 0;        // their offset: staged_at_ + staged_.size() == WriteAt()
  uint64_t data_key_id_ = 0;
  uint8_t base_iv_[kBaseIVSize] = {};
  KVCipher cipher_;
};

}  // namespace ketradb
