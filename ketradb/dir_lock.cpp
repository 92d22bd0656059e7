/*
 * Takes the advisory lock with system calls on the directory itself, while the pid file goes
 * through the FileSystem. The lock comes first, so a refused caller never touches the holder's pid
 * file. Acquire wraps the locked descriptor in a DirLock before writing that file, so a failed
 * write is undone by the same Release that ends a normal hold.
 */
#include "ketradb/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/strings.h"
#include "ketradb/base/errors.h"
#include "ketradb/fs/fs.h"
#include "ketradb/options.h"

namespace ketradb {

namespace {
std::string pidPath(const std::string& dir) { return JoinPath(dir, kLockFileName); }
}  // namespace

DirLock::DirLock(std::string dir, int fd, bool readOnly, std::shared_ptr<FileSystem> fs)
    : dir_(std::move(dir)), fd_(fd), readOnly_(readOnly), fs_(std::move(fs)) {}

DirLock::~DirLock() { (void)Release(); }

core::Result<std::unique_ptr<DirLock>> DirLock::Acquire(const std::string& dir, bool readOnly,
                                                        std::shared_ptr<FileSystem> fs) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return core::Fail(
        Errorf("cannot open directory %s: %s", core::Quote(dir).c_str(), std::strerror(errno)));
  }
  if (::flock(fd, (readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return core::Fail(Wrapf(core::New(std::strerror(e)),
                            "Cannot acquire directory lock on %s.  Another process is using this "
                            "ketradb database.",
                            core::Quote(dir).c_str()));
  }
  std::unique_ptr<DirLock> lock(new DirLock(dir, fd, readOnly, fs));
  if (!readOnly) {
    const std::string path = pidPath(dir);
    FileSystem& f = FileSystemOr(fs);
    // Truncating matters when an old pid file is left: "77\n" written over "12345\n" would
    // otherwise read "77\n45\n".
    auto file = f.OpenFile(path, kOpenReadWrite | kOpenCreate | kOpenTruncate, 0666);
    core::Error err = file ? core::Error() : file.error();
    if (!err) {
      const std::string pid = Sprintf("%d\n", int(::getpid()));
      err =
          (*file)->WriteAt(std::span(reinterpret_cast<const uint8_t*>(pid.data()), pid.size()), 0);
      if (auto cerr = (*file)->Close(); !err) err = cerr;
    }
    if (err) {
      // A pid file that could be created but not written goes too (the lock is still ours).
      if (file) (void)f.Remove(path);
      // Makes Release only close the descriptor: the pid file was either removed just above or
      // never opened.
      lock->readOnly_ = true;
      (void)lock->Release();
      return core::Fail(WrapText(err, "Cannot write pid file " + core::Quote(path)));
    }
  }
  return lock;
}

core::Error DirLock::Release() {
  if (fd_ < 0) return {};
  core::Error err;
  // The pid file goes while the lock is still held; once it drops, another process may write its
  // own, which this would then delete.
  if (!readOnly_) err = FileSystemOr(fs_).Remove(pidPath(dir_));
  ::close(fd_);  // drops the lock
  fd_ = -1;
  return err;
}

}  // namespace ketradb
