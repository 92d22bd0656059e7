#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <utility>

#include "core/strings.h"
#include "internal/json/json.h"
#include "internal/mchain/release_file_internal.h"

namespace mchain::internal {
namespace {

struct releaseFileOut {
  int Version = 1;
  const WalletMap* Wallets = nullptr;
};

struct releaseFileIn {
  std::map<std::string, std::optional<Wallet>> Wallets;
};

}  // namespace
}  // namespace mchain::internal

template <>
struct json::Fields<mchain::internal::releaseFileOut> {
  using T = mchain::internal::releaseFileOut;
  static constexpr std::string_view kName = "releaseFile";
  static constexpr auto kList =
      std::make_tuple(json::Field("version", &T::Version), json::Field("wallets", &T::Wallets));
};

template <>
struct json::Fields<mchain::internal::releaseFileIn> {
  using T = mchain::internal::releaseFileIn;
  static constexpr std::string_view kName = "releaseFile";
  static constexpr auto kList = std::make_tuple(json::Field("wallets", &T::Wallets));
};

namespace mchain::internal {
namespace {

// "<what> <path>: <reason>" for the errno of a failed system call.
core::Error SysError(std::string_view what, const std::string& path, int err) {
  return core::New(std::string(what) + " " + path + ": " + std::strerror(err));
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
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

core::Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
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

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

core::Error SyncDir(const std::string& dir) {
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return SysError("open", dir, errno);
  Fd fd(raw);
  if (::fsync(fd.get()) != 0) return SysError("sync", dir, errno);
  return {};
}

// Writes and syncs the temporary file. The caller removes it on failure.
core::Error WriteTemp(const std::string& tmp, std::string_view bytes) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return SysError("remove", tmp, errno);
  // O_EXCL|O_NOFOLLOW: never write through a link planted at the temporary name.
  int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return SysError("open", tmp, errno);
  Fd fd(raw);
  // The umask may have removed bits: the mode is exactly owner read and write.
  if (::fchmod(fd.get(), 0600) != 0) return SysError("chmod", tmp, errno);
  if (core::Error err = WriteAll(fd.get(), bytes, tmp)) return err;
  if (::fsync(fd.get()) != 0) return SysError("sync", tmp, errno);
  if (fd.Close() != 0) return SysError("close", tmp, errno);
  return {};
}

void AppendNewline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

}  // namespace

std::string IndentJSON(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  bool just_opened = false;  // the previous byte opened an object or array
  for (char ch : compact) {
    if (in_string) {
      out.push_back(ch);
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    const bool closing = ch == '}' || ch == ']';
    if (just_opened) {
      just_opened = false;
      if (closing) {  // "{}" and "[]" stay on one line
        --depth;
        out.push_back(ch);
        continue;
      }
      AppendNewline(out, depth);
    }
    switch (ch) {
      case '"':
        in_string = true;
        out.push_back(ch);
        break;
      case '{':
      case '[':
        out.push_back(ch);
        ++depth;
        just_opened = true;
        break;
      case '}':
      case ']':
        --depth;
        AppendNewline(out, depth);
        out.push_back(ch);
        break;
      case ',':
        out.push_back(ch);
        AppendNewline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

std::string EncodeReleaseFile(const WalletMap& wallets) {
  return IndentJSON(json::Marshal(releaseFileOut{.Version = 1, .Wallets = &wallets}));
}

core::Result<WalletMap> DecodeReleaseFile(std::string_view bytes) {
  WalletMap out;
  if (bytes.empty()) return out;
  releaseFileIn file;
  if (core::Error err = json::Unmarshal(bytes, &file)) {
    return core::Fail(core::Wrap(err, "decode: "));
  }
  for (auto& [network, wallet] : file.Wallets) {
    if (!wallet) continue;
    if (wallet->Name.empty() || wallet->Address.empty()) {
      return core::Fail(
          core::New("wallet for " + core::Quote(network) + " has an empty name or address"));
    }
    out.emplace(network, std::move(*wallet));
  }
  return out;
}

core::Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: a FIFO at the path must not block the start-up; regular files ignore it.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    if (errno == ENOENT) return core::Fail(core::Wrap(ErrFileNotFound, "open " + path + ": "));
    return core::Fail(SysError("open", path, errno));
  }
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return core::Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(core::New("read " + path + ": not a regular file"));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > max_bytes) {
      return core::Fail(
          core::New("read " + path + ": file larger than " + std::to_string(max_bytes) + " bytes"));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

core::Error WriteFileDurably(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  if (core::Error err = WriteTemp(tmp, bytes)) {
    (void)::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    core::Error err = core::New("rename " + tmp + " " + path + ": " + std::strerror(errno));
    (void)::unlink(tmp.c_str());
    return err;
  }
  return SyncDir(DirOf(path));
}

}  // namespace mchain::internal
