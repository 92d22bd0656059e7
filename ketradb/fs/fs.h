#pragma once
// The engine's file-system seam: every file the engine opens, writes, syncs, renames, removes,
// truncates or maps, and every directory it lists or syncs, goes through a FileSystem. The
// default is the POSIX one (DefaultFileSystem); tests put a FaultFS (fault_fs.h) in its place to
// inject failures and to simulate a crash that loses unsynced data.
//
// Durability model (what a crash keeps; FaultFS simulates exactly this):
//   - a file's bytes survive a crash as of its last File::Sync, or, for a mapped file, as of the
//     ranges last written back by MappedFile::Sync;
//   - creating, renaming or removing a name survives a crash only after SyncDir of its directory.
//
// Errors carry the operation and the path: "<op> <path>: <system text>" (for example
// "open /d/KEYREGISTRY: No such file or directory"). A missing file wraps ErrFileNotFound and an
// exclusive create of an existing file wraps ErrFileExists, so callers can test for them with Is.
//
// Thread safety: a FileSystem may be used from any thread. A File or MappedFile is used under
// its owner's synchronisation: concurrent reads of a mapping are fine, but Truncate and Close
// must not race with any other use of the same object.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/file.h"

namespace ketradb {

// A missing file or directory (the cause of a failed open/remove/rename).
inline const core::Error& ErrFileNotFound = core::ErrFileNotFound;
// An exclusive create found the file already there.
inline const core::Error ErrFileExists = core::Error::New("file exists");

// Open flags; combine with |.
enum OpenFlags : uint32_t {
  kOpenReadOnly = 0,
  kOpenReadWrite = 1u << 0,
  kOpenCreate = 1u << 1,     // create the file when missing
  kOpenExclusive = 1u << 2,  // with kOpenCreate: fail with ErrFileExists when it exists
  kOpenTruncate = 1u << 3,   // empty the file at open
  kOpenDataSync = 1u << 4,   // every write reaches the disk before it returns (O_DSYNC)
  kOpenNoFollow = 1u << 5,   // fail when the last part of the path is a symbolic link
};

// An open file read and written with positioned I/O.
class File {
 public:
  virtual ~File() = default;  // closes the file if Close was not called (errors are dropped)

  // Reads up to dst.size() bytes at `offset`; fewer only at the end of the file.
  virtual core::Result<size_t> ReadAt(std::span<uint8_t> dst, uint64_t offset) = 0;
  // Writes all of `src` at `offset`.
  virtual core::Error WriteAt(std::span<const uint8_t> src, uint64_t offset) = 0;
  // Flushes the file's data and size to disk.
  virtual core::Error Sync() = 0;
  virtual core::Error Truncate(uint64_t size) = 0;
  virtual core::Result<uint64_t> Size() = 0;
  virtual core::Error Chmod(mode_t mode) = 0;
  // Closes the file. Idempotent; any other call after it fails.
  virtual core::Error Close() = 0;

  const std::string& Path() const { return path_; }

 protected:
  explicit File(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

// A file mapped into memory with a shared mapping as long as the file: stores into Data() change
// the file (they reach the disk when written back by Sync, or whenever the system chooses).
class MappedFile {
 public:
  virtual ~MappedFile() = default;  // unmaps and closes if Close was not called

  // The mapped bytes (the whole file). Writable unless opened read-only. Valid until the next
  // Truncate or Close.
  virtual std::span<uint8_t> Data() = 0;
  // Writes all of `src` at `offset` through the file rather than by stores into the mapping
  // (Data() shows the bytes at once, and Sync writes them back like stored ones): for a long
  // run of bytes it spares a page fault per fresh page. REQUIRES: not read-only, and
  // offset + src.size() <= Data().size() (the file does not grow).
  virtual core::Error WriteAt(std::span<const uint8_t> src, uint64_t offset) = 0;
  // Writes back the mapped range [offset, offset + len) (widened to whole pages, clipped to the
  // mapping) synchronously.
  virtual core::Error Sync(uint64_t offset, uint64_t len) = 0;
  // Sets the file's length to `size` and remaps it: Data() then spans `size` bytes. Bytes up to
  // min(old, new size) keep their content; new bytes read as zeros.
  virtual core::Error Truncate(uint64_t size) = 0;
  // Unmaps and closes. Idempotent.
  virtual core::Error Close() = 0;

  // The file's modification time, in nanoseconds since the Unix epoch.
  virtual core::Result<int64_t> ModTimeUnixNano() = 0;

  core::Error SyncAll() { return Sync(0, Data().size()); }
  const std::string& Path() const { return path_; }
  bool ReadOnly() const { return read_only_; }

 protected:
  MappedFile(std::string path, bool read_only) : path_(std::move(path)), read_only_(read_only) {}

 private:
  std::string path_;
  bool read_only_;
};

struct MappedOpen {
  std::unique_ptr<MappedFile> file;
  bool created = false;  // the file was empty (new) and was extended to the requested size
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual core::Result<std::unique_ptr<File>> OpenFile(const std::string& path, uint32_t flags,
                                                       mode_t mode = 0644) = 0;
  // Opens and maps `path`. An empty file (a new one, with kOpenCreate) opened read-write is first
  // extended to `size` bytes and reported as created; an existing file is mapped at its own
  // length. With `size` 0 nothing is extended: an empty file has an empty mapping. Anything but
  // a regular file fails with "open <path>: not a regular file".
  virtual core::Result<MappedOpen> OpenMapped(const std::string& path, uint32_t flags,
                                              uint64_t size, mode_t mode = 0644) = 0;
  virtual core::Error Rename(const std::string& from, const std::string& to) = 0;
  virtual core::Error Remove(const std::string& path) = 0;
  // Flushes the directory's entries (creations, renames, removals inside it) to disk.
  virtual core::Error SyncDir(const std::string& dir) = 0;
  // The names in `dir` (without "." and ".."), in no particular order.
  virtual core::Result<std::vector<std::string>> ListDir(const std::string& dir) = 0;
};

// The POSIX file system (one shared instance; never null).
const std::shared_ptr<FileSystem>& DefaultFileSystem();

// `fs`, or the POSIX file system when `fs` is null.
inline FileSystem& FileSystemOr(const std::shared_ptr<FileSystem>& fs) {
  return fs ? *fs : *DefaultFileSystem();
}

// dir + "/" + name (name alone when dir is empty).
std::string JoinPath(const std::string& dir, std::string_view name);

// Reads a whole file through `f` until the end (its size is not trusted).
core::Result<std::vector<uint8_t>> ReadAll(File& f);

}  // namespace ketradb
