// Loading the catalogue file: the built-in fallback and the bounded file read. The YAML schema is
// in config_yaml.cpp.
#include "cmd/bridge/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <system_error>

namespace bridge {
namespace {

// The system's text for errno `e` in lower case, as the service's messages write it
// ("permission denied").
std::string ErrnoText(int e) {
  std::string s = std::error_code(e, std::generic_category()).message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Closes a descriptor on every path out of ReadConfigFile.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// The bytes of the file at `path`; nullopt when no file exists there. At most
// kMaxConfigFileBytes are accepted, so a huge file (or an endless one such as a device) is
// refused after reading one byte more than the limit.
core::Result<std::optional<std::string>> ReadConfigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return core::Fail(core::New("open " + path + ": " + ErrnoText(errno)));
  }
  FdCloser closer(fd);
  std::string bytes;
  char buf[64 << 10];
  while (bytes.size() <= kMaxConfigFileBytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::New("read " + path + ": " + ErrnoText(errno)));
    }
    if (n == 0) return std::optional<std::string>(std::move(bytes));
    bytes.append(buf, static_cast<size_t>(n));
  }
  return core::Fail(
      core::New("file is larger than " + std::to_string(kMaxConfigFileBytes) + " bytes"));
}

}  // namespace

Config BuiltinConfig() {
  Config cfg;
  cfg.Brand.Name = "Orvo Bridge";
  cfg.Brand.Title = "Orvo Bridge";
  cfg.Brand.LogoURL = "/logo.svg";
  cfg.Brand.IconURL = "/icon.svg";
  return cfg;
}

core::Result<Config> LoadConfig(const std::string& path) {
  if (path.empty()) return BuiltinConfig();
  core::Result<std::optional<std::string>> bytes = ReadConfigFile(path);
  if (!bytes) return core::Fail(core::Wrap(bytes.error(), "read " + path + ": "));
  if (!bytes->has_value()) return BuiltinConfig();
  core::Result<Config> cfg = ParseConfig(**bytes);
  if (!cfg) return core::Fail(core::Wrap(cfg.error(), "parse " + path + ": "));
  return cfg;
}

}  // namespace bridge
