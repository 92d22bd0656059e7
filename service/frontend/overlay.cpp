/*
 * Opens and reads files below a root directory without letting the kernel resolve more than one
 * path element at a time. OpenBeneath keeps a queue of elements still to visit and a stack of open
 * directory descriptors; directories are pushed, ".." pops, and a link's target is put back at the
 * front of the queue. The walk ends at a regular file, which is reopened for reading and handed
 * over as an OverlayFile that owns the descriptor.
 */
#include "service/frontend/overlay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace bridge {
namespace {

// Counted over the whole walk, not per element, so links that point at each other end in ELOOP.
constexpr int kMaxLinks = 40;

core::Error SysError(std::string_view what, std::string_view name, int err) {
  return core::New(std::string(what) + " " + std::string(name) + ": " + std::strerror(err));
}

// Appends the elements of `path` (split on "/") to the front of `todo`, in order.
void PushFront(std::deque<std::string>& todo, std::string_view path) {
  std::vector<std::string> elems;
  size_t pos = 0;
  // `<=` keeps the empty element after a trailing slash: "a/" yields "a" and "". OpenBeneath then
  // does not see "a" as the last element, so a regular file named that way fails with ENOTDIR.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    elems.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  todo.insert(todo.begin(), elems.begin(), elems.end());
}

core::Result<std::string> ReadLink(int fd, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    // An O_PATH descriptor of the link itself with an empty name reads the link.
    ssize_t n = readlinkat(fd, "", target.data(), target.size());
    if (n < 0) return core::Fail(SysError("readlink", name, errno));
    // readlinkat cuts a long target without an error, so a completely filled buffer may be
    // incomplete and is retried at twice the size, up to 65536 bytes.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    if (target.size() >= 65536) return core::Fail(SysError("readlink", name, ENAMETOOLONG));
    target.resize(target.size() * 2);
  }
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

// Appends to `out`. On failure the bytes read so far stay in `out`, and the unread tail is trimmed
// off. pread takes its own offset, so concurrent readers share no file position.
core::Error OverlayFile::ReadAt(uint64_t offset, size_t length, std::string& out) const {
  const size_t start = out.size();
  out.resize(start + length);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_.get(), out.data() + start + done, length - done,
                        static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.resize(start + done);
      return n < 0 ? SysError("read", "overlay file", errno)
                   : core::New("read overlay file: the file shrank while being served");
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

core::Result<std::string> OverlayFile::ReadAll() const {
  std::string out;
  if (core::Error err = ReadAt(0, static_cast<size_t>(size_), out)) return core::Fail(err);
  return out;
}

core::Result<OverlayFile> OpenBeneath(const std::string& root, std::string_view rel) {
  if (rel.empty()) return core::Fail(core::New("open overlay file: empty path"));
  // The system calls take C strings, so a NUL would silently shorten the name being opened.
  if (rel.find('\0') != std::string_view::npos) {
    return core::Fail(core::New("open overlay file: NUL byte in path"));
  }
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(SysError("open", root, errno));
  // The directories walked so far, the overlay directory first; ".." pops one.
  std::vector<UniqueFd> dirs;
  dirs.emplace_back(fd);
  std::deque<std::string> todo;
  PushFront(todo, rel);
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // Only the root descriptor is left, so one more step up would leave it. ".." is never passed
      // to the kernel, so a directory moved during the walk cannot change where it leads.
      if (dirs.size() == 1) return core::Fail(core::New("open overlay file: path leaves the root"));
      dirs.pop_back();
      continue;
    }
    // Taken before a link target is queued; a link in last place passes the role on to the final
    // element of its target.
    const bool last = todo.empty();
    // O_PATH with O_NOFOLLOW yields a descriptor of the link itself, which fstat can classify and
    // ReadLink can read.
    UniqueFd node(::openat(dirs.back().get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (node.get() < 0) return core::Fail(SysError("open", name, errno));
    struct stat st;
    if (::fstat(node.get(), &st) != 0) return core::Fail(SysError("stat", name, errno));
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return core::Fail(SysError("open", name, ELOOP));
      core::Result<std::string> target = ReadLink(node.get(), name);
      if (!target) return core::Fail(target.error());
      if (target->empty() || (*target)[0] == '/') {
        return core::Fail(core::New("open overlay file: link " + name + " leaves the root"));
      }
      // The stack still ends at the directory holding the link, so the target resolves from there:
      // "a/l" with l -> "../b" pops "a" and opens "b" in the root.
      PushFront(todo, *target);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (last) return core::Fail(SysError("open", name, EISDIR));
      dirs.push_back(std::move(node));
      continue;
    }
    if (!last) return core::Fail(SysError("open", name, ENOTDIR));
    if (!S_ISREG(st.st_mode)) {
      return core::Fail(core::New("open overlay file: " + name + " is not a regular file"));
    }
    // Reopen for reading; O_NOFOLLOW and the identity check refuse a swap since the stat, and
    // O_NONBLOCK keeps a FIFO swapped in from blocking the open.
    UniqueFd file(::openat(dirs.back().get(), name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return core::Fail(SysError("open", name, errno));
    struct stat fst;
    if (::fstat(file.get(), &fst) != 0) return core::Fail(SysError("stat", name, errno));
    if (!S_ISREG(fst.st_mode) || fst.st_dev != st.st_dev || fst.st_ino != st.st_ino) {
      return core::Fail(core::New("open overlay file: " + name + " changed while opening"));
    }
    // Size and time come from the descriptor that will be read, not from the earlier stat.
    return OverlayFile(std::move(file), static_cast<uint64_t>(fst.st_size), fst.st_mtim.tv_sec);
  }
  // Reached when the elements run out on a directory, as with ".", "a/.." or "a/".
  return core::Fail(SysError("open", rel, EISDIR));
}

}  // namespace bridge
