#pragma once
// MmapFile: a file descriptor with the whole file mapped into memory.
//
// Thread safety: the mapping may be read from any thread; Sync, Close and Delete are called by
// the owner only, when no reader uses the mapping any more.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "core/time.h"

namespace ketradb::table {

class MmapFile {
 public:
  ~MmapFile();  // Close
  MmapFile(const MmapFile&) = delete;
  MmapFile& operator=(const MmapFile&) = delete;

  // Opens an existing file and maps all of it, read-only or read-write.
  static core::Result<std::unique_ptr<MmapFile>> Open(const std::string& path, bool writable);
  // Creates `path` exclusively (O_CREAT | O_EXCL, mode 0666 before the umask), writes `pieces`
  // one after another, flushes the file to disk and maps all of it (read-write when
  // `writable`). On failure the new file is removed.
  static core::Result<std::unique_ptr<MmapFile>> CreateExclusive(
      const std::string& path, std::span<const std::span<const uint8_t>> pieces, bool writable);

  std::span<uint8_t> Data() const { return {data_, size_}; }
  const std::string& Path() const { return path_; }
  // Modification time of the file when it was opened.
  int64_t ModTimeUnixNano() const { return mtime_ns_; }

  // Flushes the mapping and the file's data to disk.
  core::Error Sync();
  // Unmaps and closes. Idempotent.
  core::Error Close();
  // Unmaps, truncates the file to 0 bytes, closes and removes it.
  core::Error Delete();

 private:
  MmapFile() = default;
  core::Error mapAll(bool writable);

  std::string path_;
  int fd_ = -1;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  int64_t mtime_ns_ = 0;
};

}  // namespace ketradb::table
