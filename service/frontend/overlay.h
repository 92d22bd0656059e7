#pragma once
// Opening files of the overlay directory (`--static`) so that no request path can reach a file
// outside it.
//
// `OpenBeneath` walks the path one element at a time from a descriptor of the overlay directory
// (openat with O_NOFOLLOW). A symbolic link met on the way is followed only when its target is
// relative and stays beneath the overlay directory: absolute targets and targets that climb above
// it with ".." are refused, as are link chains longer than 40. Only regular files are opened
// (never devices, FIFOs or sockets). The overlay directory itself is looked up by its configured
// name on every call, so it may be replaced while the service runs.
//
// Thread safety: every call is independent; an OverlayFile may be read from several threads.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "service/frontend/content.h"

namespace bridge {

// A file descriptor owned by one object; closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A regular file opened for reading beneath the overlay directory.
class OverlayFile final : public ContentSource {
 public:
  OverlayFile(UniqueFd fd, uint64_t size, int64_t mtime_unix)
      : fd_(std::move(fd)), size_(size), mtime_unix_(mtime_unix) {}

  // The size when the file was opened.
  uint64_t Size() const override { return size_; }
  core::Error ReadAt(uint64_t offset, size_t length, std::string& out) const override;
  // The modification time, in whole seconds since the Unix epoch.
  int64_t ModTimeUnix() const { return mtime_unix_; }

  // The whole file (Size() bytes). Fails when it cannot be read in full.
  core::Result<std::string> ReadAll() const;

 private:
  UniqueFd fd_;
  uint64_t size_;
  int64_t mtime_unix_;
};

// Opens `rel` beneath the directory `root`. `rel` is a relative path of elements joined by "/";
// an empty path, or "." and ".." elements that would leave `root`, are refused. Fails when the
// file does not exist, is not a regular file, cannot be opened, or can only be reached through a
// link leaving `root`. REQUIRES: `root` is non-empty.
core::Result<OverlayFile> OpenBeneath(const std::string& root, std::string_view rel);

}  // namespace bridge
