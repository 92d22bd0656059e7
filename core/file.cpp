/*
 * Reads whole regular files up to a size limit and replaces files through a temporary sibling.
 * Replacement runs in a fixed order: write and flush the temporary, rename it over the target,
 * then flush the directory. System call failures become errors carrying the operation, the path
 * and the errno text, and Fd closes descriptors on early returns.
 */
#include "core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

namespace core {
namespace {

Error SysError(std::string_view what, const std::string& path, int err) {
  return New(std::string(what) + " " + path + ": " + ErrnoText(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports close(2)'s result (a delayed write error shows here).
  int Close() {
    int rc = ::close(fd_);
    // Stops the destructor from closing the number again, since it may already belong to another
    // open file.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
  // write(2) may accept only part of the data, so the loop drops what was taken and continues with
  // the rest.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes and flushes the temporary file. The caller removes it on failure.
Error WriteTemp(const std::string& tmp, std::string_view bytes, mode_t mode) {
  // Clears a leftover from an interrupted run, which would make the O_EXCL open below fail;
  // finding nothing there is the normal case.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return SysError("remove", tmp, errno);
  int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (raw < 0) return SysError("open", tmp, errno);
  Fd fd(raw);
  // The umask may have removed bits: the mode is exactly the one asked for.
  if (::fchmod(fd.get(), mode) != 0) return SysError("chmod", tmp, errno);
  if (Error err = WriteAll(fd.get(), bytes, tmp)) return err;
  // The data must reach the disk before the caller renames, or a crash could leave the new name on
  // incomplete contents.
  if (::fsync(fd.get()) != 0) return SysError("sync", tmp, errno);
  if (fd.Close() != 0) return SysError("close", tmp, errno);
  return {};
}

}  // namespace

std::string ErrnoText(int e) {
  std::string s = std::error_code(e, std::generic_category()).message();
  // The cast matters because tolower is undefined for negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not block; regular files ignore the flag.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    if (errno == ENOENT) return Fail(Wrap(ErrFileNotFound, "open " + path + ": "));
    return Fail(SysError("open", path, errno));
  }
  Fd fd(raw);
  struct stat st;
  // Checks the open descriptor, not the path, so the file tested is the one that is read.
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(New("read " + path + ": not a regular file"));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    // Counts bytes as they arrive, so a file that grows while being read is still stopped, and
    // `data` never exceeds the limit. A file of exactly max_bytes passes.
    if (data.size() + static_cast<size_t>(n) > max_bytes) {
      return Fail(
          New("read " + path + ": file is larger than " + std::to_string(max_bytes) + " bytes"));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Error SyncDir(const std::string& dir) {
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return SysError("open", dir, errno);
  Fd fd(raw);
  if (::fsync(fd.get()) != 0) return SysError("sync", dir, errno);
  return {};
}

Error WriteFileDurably(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string tmp = path + ".tmp";
  if (Error err = WriteTemp(tmp, bytes, mode)) {
    (void)::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The message is built before the unlink, which may overwrite errno.
    Error err = New("rename " + tmp + " " + path + ": " + ErrnoText(errno));
    (void)::unlink(tmp.c_str());
    return err;
  }
  // The rename has already taken effect here, so an error means the new file is in place but its
  // directory entry may not be flushed.
  return SyncDir(DirOf(path));
}

}  // namespace core
