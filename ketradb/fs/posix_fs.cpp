// The POSIX FileSystem: positioned I/O on descriptors, shared mappings, fsync/msync.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ketradb/base/errors.h"
#include "ketradb/fs/fs.h"

namespace ketradb {
namespace {

// Backs the file-system interface with POSIX calls: PosixFileSystem opens a path and hands the
// descriptor to a PosixFile or PosixMappedFile, which owns it until Close or destruction. In both
// classes a descriptor of -1 means closed, so I/O calls test it first and a second Close does
// nothing. Failed system calls are reported through ErrnoError, which wraps ENOENT and EEXIST in
// the shared error values callers test for. It needs the errno of the failing call, so code that
// must clean up first saves that value. ReadAll and JoinPath do not depend on the POSIX classes.
core::Error ErrnoError(const char* op, const std::string& path, int err) {
  const std::string text = std::string(op) + " " + path + ": " + std::strerror(err);
  if (err == ENOENT) return core::Error::Wrapping(text, ErrFileNotFound);
  if (err == EEXIST) return core::Error::Wrapping(text, ErrFileExists);
  return core::Error::New(text);
}

// Read-only is the absence of kOpenReadWrite, not a bit of its own. For example, kOpenReadWrite |
// kOpenCreate (3) gives O_RDWR | O_CREAT | O_CLOEXEC.
int OsFlags(uint32_t flags) {
  int f = (flags & kOpenReadWrite) ? O_RDWR : O_RDONLY;
  if (flags & kOpenCreate) f |= O_CREAT;
  if (flags & kOpenExclusive) f |= O_EXCL;
  if (flags & kOpenTruncate) f |= O_TRUNC;
  if (flags & kOpenDataSync) f |= O_DSYNC;
  if (flags & kOpenNoFollow) f |= O_NOFOLLOW;
  // Close-on-exec is set on every open, so a program started by exec does not inherit the
  // descriptor.
  return f | O_CLOEXEC;
}

// Repeats an open that a signal interrupted. On failure it returns a negative value with errno
// still set for the caller; `mode` matters only when the open creates a file.
int OpenRetry(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

class PosixFile final : public File {
 public:
  PosixFile(std::string path, int fd) : File(std::move(path)), fd_(fd) {}
  ~PosixFile() override { (void)Close(); }

  core::Result<size_t> ReadAt(std::span<uint8_t> dst, uint64_t offset) override {
    if (fd_ < 0) return core::Fail(Closed("read"));
    size_t done = 0;
    // pread may return less than asked before the end of the file, so only a zero return ends the
    // read early. Asking for 100 bytes at offset 50 of a 120-byte file gets 70, then 0, and
    // returns 70.
    while (done < dst.size()) {
      const ssize_t n =
          ::pread(fd_, dst.data() + done, dst.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Fail(ErrnoError("read", Path(), errno));
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  core::Error WriteAt(std::span<const uint8_t> src, uint64_t offset) override {
    if (fd_ < 0) return Closed("write");
    // Each short write drops the written bytes from `src` and moves `offset` on by the same count.
    // An error midway leaves the earlier bytes in the file; an empty `src` succeeds without a
    // system call.
    while (!src.empty()) {
      const ssize_t n = ::pwrite(fd_, src.data(), src.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrnoError("write", Path(), errno);
      // Without this check a write that returns zero would repeat forever.
      if (n == 0) return Errorf("write %s: no progress", Path().c_str());
      src = src.subspan(static_cast<size_t>(n));
      offset += static_cast<uint64_t>(n);
    }
    return {};
  }

  core::Error Sync() override {
    if (fd_ < 0) return Closed("fsync");
    if (::fsync(fd_) != 0) return ErrnoError("fsync", Path(), errno);
    return {};
  }

  core::Error Truncate(uint64_t size) override {
    if (fd_ < 0) return Closed("truncate");
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      return ErrnoError("truncate", Path(), errno);
    }
    return {};
  }

  core::Result<uint64_t> Size() override {
    if (fd_ < 0) return core::Fail(Closed("stat"));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return core::Fail(ErrnoError("stat", Path(), errno));
    return static_cast<uint64_t>(st.st_size);
  }

  core::Error Chmod(mode_t mode) override {
    if (fd_ < 0) return Closed("chmod");
    if (::fchmod(fd_, mode) != 0) return ErrnoError("chmod", Path(), errno);
    return {};
  }

  core::Error Close() override {
    if (fd_ < 0) return {};
    const int fd = fd_;
    // Cleared before the close and even if it fails: the number may be reused by another open, and
    // a second close would then hit someone else's file.
    fd_ = -1;
    if (::close(fd) != 0) return ErrnoError("close", Path(), errno);
    return {};
  }

 private:
  core::Error Closed(const char* op) const {
    return Errorf("%s %s: file already closed", op, Path().c_str());
  }
  int fd_;
};

// Keeps the descriptor open beside the mapping, because WriteAt, Truncate and ModTimeUnixNano work
// through it. `data_` is null exactly when `size_` is 0, which holds for an empty file and after
// Close.
class PosixMappedFile final : public MappedFile {
 public:
  PosixMappedFile(std::string path, bool read_only, int fd, uint8_t* data, size_t size)
      : MappedFile(std::move(path), read_only), fd_(fd), data_(data), size_(size) {}
  ~PosixMappedFile() override { (void)Close(); }

  std::span<uint8_t> Data() override { return {data_, size_}; }

  core::Error WriteAt(std::span<const uint8_t> src, uint64_t offset) override {
    if (fd_ < 0) return Errorf("write %s: file already closed", Path().c_str());
    if (ReadOnly()) return Errorf("write %s: mapped read-only", Path().c_str());
    // Compares by subtraction so that a huge offset cannot wrap around. With a 100-byte mapping,
    // 20 bytes at 90 are refused because only 10 remain.
    if (offset > size_ || src.size() > size_ - offset) {
      return Errorf("write %s: %zu bytes at %llu pass the mapping's end", Path().c_str(),
                    src.size(), static_cast<unsigned long long>(offset));
    }
    while (!src.empty()) {
      const ssize_t n = ::pwrite(fd_, src.data(), src.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrnoError("write", Path(), errno);
      src = src.subspan(size_t(n));
      offset += uint64_t(n);
    }
    return {};
  }

  core::Error Sync(uint64_t offset, uint64_t len) override {
    if (fd_ < 0) return Errorf("msync %s: file already closed", Path().c_str());
    // Also covers an empty mapping, so `data_` is not null below.
    if (offset >= size_ || len == 0) return {};
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t end = std::min<uint64_t>(size_, offset + len);
    // msync needs a page-aligned address, so the start moves down to its page. With 4096-byte
    // pages, offset 5000 and length 100 give start 4096 and end 5100, a call for 1004 bytes.
    const uint64_t start = offset / page * page;
    if (::msync(data_ + start, end - start, MS_SYNC) != 0) {
      return ErrnoError("msync", Path(), errno);
    }
    return {};
  }

  core::Result<int64_t> ModTimeUnixNano() override {
    if (fd_ < 0) return core::Fail(Errorf("stat %s: file already closed", Path().c_str()));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return core::Fail(ErrnoError("stat", Path(), errno));
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }

  core::Error Truncate(uint64_t size) override {
    if (fd_ < 0) return Errorf("truncate %s: file already closed", Path().c_str());
    if (ReadOnly()) return Errorf("truncate %s: mapped read-only", Path().c_str());
    // An unchanged size keeps the current mapping, so spans from Data() stay valid.
    if (size == size_) return {};
    // The file is resized before it is remapped, since touching mapped pages that lie wholly past
    // the file's end raises SIGBUS.
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      return ErrnoError("truncate", Path(), errno);
    }
    return Remap(size);
  }

  core::Error Close() override {
    if (fd_ < 0) return {};
    core::Error err;
    // A failed unmap does not stop the close below; the first error is the one returned.
    if (data_ != nullptr && ::munmap(data_, size_) != 0) err = ErrnoError("munmap", Path(), errno);
    data_ = nullptr;
    size_ = 0;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && !err) err = ErrnoError("close", Path(), errno);
    return err;
  }

  // Replaces the mapping with one of `size` bytes (none for an empty file).
  core::Error Remap(uint64_t size) {
    if (data_ != nullptr) ::munmap(data_, size_);
    // Reset before mapping again, so a failed mmap leaves an empty mapping rather than a stale
    // pointer that Close would unmap a second time.
    data_ = nullptr;
    size_ = 0;
    // mmap rejects a length of zero.
    if (size == 0) return {};
    const int prot = ReadOnly() ? PROT_READ : (PROT_READ | PROT_WRITE);
    void* p = ::mmap(nullptr, size, prot, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return ErrnoError("mmap", Path(), errno);
    data_ = static_cast<uint8_t*>(p);
    size_ = size;
    return {};
  }

 private:
  int fd_;
  uint8_t* data_;
  size_t size_;
};

class PosixFileSystem final : public FileSystem {
 public:
  core::Result<std::unique_ptr<File>> OpenFile(const std::string& path, uint32_t flags,
                                               mode_t mode) override {
    const int fd = OpenRetry(path, OsFlags(flags), mode);
    if (fd < 0) return core::Fail(ErrnoError("open", path, errno));
    return std::make_unique<PosixFile>(path, fd);
  }

  core::Result<MappedOpen> OpenMapped(const std::string& path, uint32_t flags, uint64_t size,
                                      mode_t mode) override {
    const int fd = OpenRetry(path, OsFlags(flags), mode);
    if (fd < 0) return core::Fail(ErrnoError("open", path, errno));
    const bool read_only = !(flags & kOpenReadWrite);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Saved because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return core::Fail(ErrnoError("stat", path, e));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return core::Fail(Errorf("open %s: not a regular file", path.c_str()));
    }
    MappedOpen out;
    uint64_t file_size = static_cast<uint64_t>(st.st_size);
    // `created` depends on the length, not on whether the open made the file: an existing empty
    // file, or one emptied by kOpenTruncate, counts too.
    if (file_size == 0 && size > 0 && !read_only) {
      if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int e = errno;
        ::close(fd);
        return core::Fail(ErrnoError("truncate", path, e));
      }
      file_size = size;
      out.created = true;
    }
    // From here the object owns the descriptor, so a failed Remap closes it through the
    // destructor. It starts with no mapping, which leaves Remap nothing to unmap.
    auto f = std::make_unique<PosixMappedFile>(path, read_only, fd, nullptr, 0);
    if (auto err = f->Remap(file_size)) return core::Fail(err);
    out.file = std::move(f);
    return out;
  }

  core::Error Rename(const std::string& from, const std::string& to) override {
    // The error names only the source path, even when the target caused the failure.
    if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename", from, errno);
    return {};
  }

  core::Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return ErrnoError("remove", path, errno);
    return {};
  }

  core::Error SyncDir(const std::string& dir) override {
    // An empty name means the current directory, in line with JoinPath, which returns the bare
    // name for an empty `dir`.
    const std::string path = dir.empty() ? "." : dir;
    const int fd = OpenRetry(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return ErrnoError("open", path, errno);
    core::Error err;
    if (::fsync(fd) != 0) err = ErrnoError("fsync", path, errno);
    ::close(fd);
    return err;
  }

  core::Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    const std::string path = dir.empty() ? "." : dir;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return core::Fail(ErrnoError("open", path, errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only a changed errno tells them apart,
    // so it must start at zero.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    // Read before closedir, which may change it.
    const int e = errno;
    ::closedir(d);
    if (e != 0) return core::Fail(ErrnoError("readdir", path, e));
    return names;
  }
};

}  // namespace

const std::shared_ptr<FileSystem>& DefaultFileSystem() {
  // Created once, on first use, and deliberately never deleted, so destructors of other static
  // objects can still use it at exit.
  static const auto* fs = new std::shared_ptr<FileSystem>(std::make_shared<PosixFileSystem>());
  return *fs;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string path = dir;
  // Avoids a double slash: "/d" and "/d/" joined with "a" both give "/d/a".
  if (path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

core::Result<std::vector<uint8_t>> ReadAll(File& f) {
  std::vector<uint8_t> out;
  // The size only reserves memory; if Size fails, reading goes on without the reservation.
  if (auto size = f.Size(); size && *size > 0) out.reserve(static_cast<size_t>(*size));
  uint8_t chunk[4096];
  for (;;) {
    // The bytes gathered so far double as the next offset. A 5000-byte file yields 4096, then 904,
    // then 0, which ends the loop.
    auto n = f.ReadAt(chunk, out.size());
    if (!n) return core::Fail(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), chunk, chunk + *n);
  }
}

}  // namespace ketradb
