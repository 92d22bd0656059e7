/*
 * Opens or creates a regular file and keeps its whole contents mapped shared, with the descriptor
 * held open beside the mapping. Both factories finish in `mapAll`, which records the size and
 * modification time and sets `data_`. Close and Delete unmap before they touch the descriptor and
 * reset both members, so the destructor's own Close then finds nothing left to release.
 */
#include "ketradb/table/mmap_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "core/file.h"

namespace ketradb::table {
namespace {

core::Error SysError(const std::string& op, const std::string& path, int e) {
  return core::Error::New(op + " " + path + ": " + core::ErrnoText(e));
}

}  // namespace

MmapFile::~MmapFile() { (void)Close(); }

core::Error MmapFile::mapAll(bool writable) {
  struct stat st;
  if (fstat(fd_, &st) != 0) return SysError("stat", path_, errno);
  if (!S_ISREG(st.st_mode)) return core::Error::New("open " + path_ + ": not a regular file");
  mtime_ns_ = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  size_ = size_t(st.st_size);
  // mmap rejects a zero length, so an empty file succeeds with `data_` left null.
  if (size_ == 0) return {};  // nothing to map
  const int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  void* p = mmap(nullptr, size_, prot, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    size_ = 0;
    return SysError("mmap", path_, errno);
  }
  data_ = static_cast<uint8_t*>(p);
  return {};
}

core::Result<std::unique_ptr<MmapFile>> MmapFile::Open(const std::string& path, bool writable) {
  std::unique_ptr<MmapFile> f(new MmapFile());
  f->path_ = path;
  f->fd_ = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (f->fd_ < 0) return core::Fail(SysError("open", path, errno));
  // On failure the destructor of `f` closes the descriptor. `writable` has to match the open mode,
  // as a writable shared mapping needs a descriptor opened for reading and writing.
  if (auto err = f->mapAll(writable)) return core::Fail(err);
  return f;
}

core::Result<std::unique_ptr<MmapFile>> MmapFile::CreateExclusive(
    const std::string& path, std::span<const std::span<const uint8_t>> pieces, bool writable) {
  std::unique_ptr<MmapFile> f(new MmapFile());
  f->path_ = path;
  f->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  // Returns through `core::Fail`, not the `fail` helper: the path may belong to a file that
  // already existed, and Delete would remove it.
  if (f->fd_ < 0) return core::Fail(SysError("open", path, errno));
  // Callers build the error before Delete runs, so its system calls can't overwrite the errno
  // being reported.
  auto fail = [&](core::Error err) {
    (void)f->Delete();
    return core::Fail(std::move(err));
  };
  // Writes in batches of up to IOV_MAX pieces, resuming after short writes.
  size_t i = 0, skip = 0;  // next piece, bytes of it already written
  while (i < pieces.size()) {
    std::vector<iovec> iov;
    for (size_t j = i; j < pieces.size() && iov.size() < IOV_MAX; ++j) {
      const size_t from = j == i ? skip : 0;
      if (pieces[j].size() == from) continue;
      iov.push_back(iovec{const_cast<uint8_t*>(pieces[j].data()) + from, pieces[j].size() - from});
    }
    if (iov.empty()) break;
    const ssize_t n = ::writev(f->fd_, iov.data(), int(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SysError("write", path, errno));
    }
    size_t left = size_t(n);
    // With pieces of 10, 0 and 20 bytes and 15 written, the first two are passed and `skip`
    // becomes 5 in the third, where the following batch resumes.
    while (i < pieces.size() && left >= pieces[i].size() - skip) {
      left -= pieces[i].size() - skip;
      skip = 0;
      ++i;
    }
    skip += left;
  }
  if (fdatasync(f->fd_) != 0) return fail(SysError("sync", path, errno));
  if (auto err = f->mapAll(writable)) return fail(err);
  return f;
}

core::Error MmapFile::Sync() {
  // msync writes back pages changed through the mapping; an empty file has none, so only its
  // descriptor is synced.
  if (data_ != nullptr && msync(data_, size_, MS_SYNC) != 0) {
    return SysError("msync", path_, errno);
  }
  if (fd_ >= 0 && fdatasync(fd_) != 0) return SysError("sync", path_, errno);
  return {};
}

core::Error MmapFile::Close() {
  core::Error first;
  if (data_ != nullptr) {
    if (munmap(data_, size_) != 0) first = SysError("munmap", path_, errno);
    data_ = nullptr;
  }
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && !first) first = SysError("close", path_, errno);
    fd_ = -1;
  }
  return first;
}

core::Error MmapFile::Delete() {
  core::Error first;
  if (data_ != nullptr) {
    if (munmap(data_, size_) != 0) first = SysError("munmap", path_, errno);
    data_ = nullptr;
  }
  if (fd_ >= 0) {
    // Truncating comes after the unmapping because touching mapped pages past the new end of file
    // would raise SIGBUS.
    if (ftruncate(fd_, 0) != 0 && !first) first = SysError("truncate", path_, errno);
    if (::close(fd_) != 0 && !first) first = SysError("close", path_, errno);
    fd_ = -1;
  }
  if (::unlink(path_.c_str()) != 0 && !first) first = SysError("remove", path_, errno);
  return first;
}

}  // namespace ketradb::table
