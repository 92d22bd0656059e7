#pragma once
// DiscardStats: per value-log file, the bytes known to be stale (reported by compaction), kept in
// the mapped file "DISCARD" in ValueDir (1 MiB to start). Layout (FORMATS.md, "Discard
// statistics"): 16-byte slots, u64 big-endian file number then u64 big-endian stale bytes; used
// slots sorted by file number and packed from the start; the first slot with file number 0 is
// the next empty slot and ends the array.
//
// The counts are advisory (nothing is garbage-collected by them), so the file is not synced:
// after a crash it may lag behind.
//
// Thread safety: every method may be called from any thread (one mutex).
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "ketradb/fs/fs.h"

namespace ketradb {

struct Options;

inline constexpr std::string_view kDiscardFileName = "DISCARD";
inline constexpr uint64_t kDiscardFileSize = uint64_t{1} << 20;
inline constexpr uint64_t kDiscardSlotSize = 16;

class DiscardStats {
 public:
  ~DiscardStats();

  // Maps ValueDir/DISCARD, creating it when missing ("while opening file: <path>"), finds the next
  // empty slot and sorts the used ones. A read-only database maps an existing file read-only
  // and keeps its changes in memory only (an absent file reads as empty). A file that is not a
  // whole number of slots or holds no empty slot is read as far as whole slots go; the first
  // Update that adds a slot grows it.
  static core::Result<std::unique_ptr<DiscardStats>> Open(const Options& opt);

  // Under the mutex: for a file already counted, n == 0 returns its count, n < 0 resets it to 0
  // and returns 0, n > 0 adds n and returns the new count. For a new file, n <= 0 returns 0;
  // n > 0 adds a slot (fid, n) (growing the file by doubling when needed) and returns n.
  // REQUIRES: fid != 0.
  int64_t Update(uint64_t fid, int64_t n);

  // The used slots, in file-number order.
  std::vector<std::pair<uint64_t, uint64_t>> Slots() const;
  uint64_t NextEmptySlot() const;

  // Unmaps the file without truncating it. Idempotent.
  core::Error Close();

 private:
  DiscardStats() = default;
  // REQUIRES: mu_ held (or not yet shared).
  std::span<uint8_t> Bytes() const;
  uint64_t SlotCount() const { return Bytes().size() / kDiscardSlotSize; }
  uint64_t Fid(uint64_t slot) const;
  uint64_t Count(uint64_t slot) const;
  void Set(uint64_t slot, uint64_t fid, uint64_t count);
  bool Grow();
  void Sort();

  mutable std::mutex mu_;
  std::unique_ptr<MappedFile> map_;   // null when kept in memory (read-only)
  mutable std::vector<uint8_t> mem_;  // the slots when map_ is null
  uint64_t next_empty_ = 0;
  bool closed_ = false;
};

}  // namespace ketradb
