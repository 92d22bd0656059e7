#pragma once
// MmapFile: a table file mapped whole into memory, opened and created through the engine's
// file-system seam (ketradb/fs/fs.h).
//
// Thread safety: the mapping may be read from any thread; Sync, Close and Delete are called by
// the owner only, when no reader uses the mapping any more.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "ketradb/fs/fs.h"

namespace ketradb::table {

class MmapFile {
 public:
  ~MmapFile();  // Close
  MmapFile(const MmapFile&) = delete;
  MmapFile& operator=(const MmapFile&) = delete;

  // Opens an existing file and maps all of it, read-only or read-write. `fs` null: POSIX.
  static core::Result<std::unique_ptr<MmapFile>> Open(const std::string& path, bool writable,
                                                      std::shared_ptr<FileSystem> fs = nullptr);
  // Creates `path` exclusively (mode 0666 before the umask; an existing file is an error),
  // writes `pieces` one after another, flushes the file to disk and maps all of it (read-write
  // when `writable`). On failure the new file is removed. `fs` null: POSIX.
  static core::Result<std::unique_ptr<MmapFile>> CreateExclusive(
      const std::string& path, std::span<const std::span<const uint8_t>> pieces, bool writable,
      std::shared_ptr<FileSystem> fs = nullptr);

  std::span<uint8_t> Data() const { return data_; }
  const std::string& Path() const { return path_; }
  // Modification time of the file when it was opened.
  int64_t ModTimeUnixNano() const { return mtime_ns_; }

  // Flushes the mapping to disk.
  core::Error Sync();
  // Unmaps and closes. Idempotent.
  core::Error Close();
  // Unmaps, truncates the file to 0 bytes (unless mapped read-only), closes and removes it.
  core::Error Delete();

 private:
  MmapFile(std::string path, std::shared_ptr<FileSystem> fs);
  core::Error mapAll(bool writable);

  std::string path_;
  std::shared_ptr<FileSystem> fs_;  // never null
  std::unique_ptr<MappedFile> file_;
  std::span<uint8_t> data_;
  int64_t mtime_ns_ = 0;
};

}  // namespace ketradb::table
