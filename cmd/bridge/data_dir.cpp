#include "cmd/bridge/data_dir.h"

#include <errno.h>
#include <sys/stat.h>

#include "core/file.h"

namespace bridge {
namespace {

// Null when `dir` is (now) a directory, creating it when it is missing.
core::Error MakeOne(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::New(dir + ": not a directory");
  }
  if (errno != ENOENT) return core::New("stat " + dir + ": " + core::ErrnoText(errno));
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int e = errno;
  // Made by someone else meanwhile: fine when it is a directory.
  if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return core::New("mkdir " + dir + ": " + core::ErrnoText(e));
}

}  // namespace

core::Error EnsureDataDir(const std::string& path) {
  // Each prefix ending before a '/' (the root and repeated slashes skipped), then the whole path.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    if (path[at - 1] == '/') continue;
    if (core::Error err = MakeOne(path.substr(0, at))) return err;
  }
  return MakeOne(path);
}

}  // namespace bridge
