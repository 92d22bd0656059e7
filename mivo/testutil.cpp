/*
 * Drives a served App from a blocking HTTP/1.1 client on a raw loopback socket. Requests are built
 * as plain text and sent as they are; answers are parsed from a buffer that Fill tops up, and
 * surplus bytes stay there for the next Read, which is what makes pipelining work. Fill,
 * WaitClosed and Gate::Wait give up after kGuard, so a stuck server fails a test instead of
 * hanging it. ServedApp binds its port before it starts the serving thread, so clients may connect
 * once it is constructed.
 */
#include "mivo/testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/strings.h"

namespace mivo::testing {

// Names match without regard to case and the first match wins. A missing header looks the same as
// an empty one.
std::string ClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::EqualFold(k, name)) return v;
  }
  return {};
}

bool ClientResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::EqualFold(k, name)) return true;
  }
  return false;
}

RawClient::RawClient(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the descriptor becomes -1, the value that Close and the destructor take to mean
  // nothing is open.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Ends only the sending side; answers can still be read.
void RawClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawClient::Close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Lingering for zero seconds makes close send a reset instead of an orderly end.
    linger l{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  fd_ = -1;
}

// False covers a timeout, an error and the peer's end alike. The time limit applies to each call,
// so a long answer may take longer in total.
bool RawClient::Fill() {
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count()));
  if (r <= 0) return false;
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool RawClient::ReadLine(std::string* line) {
  for (;;) {
    size_t eol = buf_.find("\r\n");
    if (eol != std::string::npos) {
      *line = buf_.substr(0, eol);
      buf_.erase(0, eol + 2);
      return true;
    }
    if (!Fill()) return false;
  }
}

bool RawClient::ReadExact(size_t n, std::string* out) {
  while (buf_.size() < n) {
    if (!Fill()) return false;
  }
  // Appends, so that the chunks of one body add up in the same string.
  out->append(buf_, 0, n);
  buf_.erase(0, n);
  return true;
}

std::optional<std::string> RawClient::Peek(size_t n) {
  while (buf_.size() < n) {
    if (!Fill()) return std::nullopt;
  }
  return buf_.substr(0, n);
}

std::optional<ClientResponse> RawClient::Read(bool head_request) {
  ClientResponse r;
  std::string line;
  // Interim 1xx answers are skipped with their headers; the first other status is the one
  // returned.
  do {
    if (!ReadLine(&line)) return std::nullopt;
    // "HTTP/1.1 200 OK"
    if (line.size() < 12) return std::nullopt;
    // In "HTTP/1.1 200 OK" the code occupies positions 9 to 11, hence the minimum of 12
    // characters.
    r.status = std::atoi(line.substr(9, 3).c_str());
    r.headers.clear();
    for (;;) {
      if (!ReadLine(&line)) return std::nullopt;
      if (line.empty()) break;
      size_t colon = line.find(':');
      r.headers.emplace_back(line.substr(0, colon),
                             std::string(core::TrimSpace(line.substr(colon + 1))));
    }
  } while (r.status >= 100 && r.status < 200);
  // These answers have no body even if a length is declared; waiting for one would block.
  if (head_request || r.status == 204 || r.status == 304) return r;
  if (core::EqualFold(r.Header("Transfer-Encoding"), "chunked")) {
    r.chunked = true;
    for (;;) {
      if (!ReadLine(&line)) return std::nullopt;
      size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        if (!ReadLine(&line)) return std::nullopt;  // the blank line after the last chunk
        return r;
      }
      if (!ReadExact(size, &r.body)) return std::nullopt;
      // Consumes the line end that follows the chunk's data.
      if (!ReadLine(&line)) return std::nullopt;
    }
  }
  if (r.HasHeader("Content-Length")) {
    size_t n = std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10);
    if (!ReadExact(n, &r.body)) return std::nullopt;
    return r;
  }
  // Without any framing, the body runs until the connection ends.
  while (Fill()) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

bool RawClient::WaitClosed() {
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 1000);
    if (r < 0) return false;
    if (r == 0) continue;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // An orderly end and a reset both count as closed; data that arrives earlier is dropped.
    if (n <= 0) return true;
  }
  return false;
}

std::string RequestText(std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers, std::string_view body) {
  std::string s;
  s.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  bool has_length = false;
  for (const auto& h : headers) {
    s.append(h).append("\r\n");
    if (core::ToLower(h).starts_with("content-length:") ||
        core::ToLower(h).starts_with("transfer-encoding:")) {
      has_length = true;
    }
  }
  // Skipped if the caller gave its own framing, since a second one could contradict it.
  if (!body.empty() && !has_length)
    s.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  s.append("\r\n").append(body);
  return s;
}

std::optional<ClientResponse> Do(uint16_t port, std::string_view method, std::string_view target,
                                 const std::vector<std::string>& headers, std::string_view body) {
  RawClient c(port);
  if (!c.connected() || !c.Send(RequestText(method, target, headers, body))) return std::nullopt;
  return c.Read(method == "HEAD");
}

ServedApp::ServedApp(const std::function<void(App&)>& routes, Config cfg)
    : log_(std::make_shared<logging::CaptureWriter>()) {
  if (cfg.Logger.IsZero()) cfg.Logger = logging::NewWithWriter(log_, "module", "mivo");
  cfg.DisableStartupMessage = true;
  app_ = New(std::move(cfg));
  routes(*app_);
  core::Error err = app_->Open("127.0.0.1:0");
  // Without a bound port no test could go on, so the process stops here.
  if (err) std::abort();
  port_ = app_->Port();
  serving_ = std::thread([this] { (void)app_->Serve(); });
}

core::Error ServedApp::Shutdown(std::chrono::milliseconds timeout) {
  shut_ = true;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), timeout);
  core::Error err = app_->ShutdownWithContext(ctx);
  cancel();
  // Serve has to return before the App it runs on can be destroyed.
  if (serving_.joinable()) serving_.join();
  return err;
}

ServedApp::~ServedApp() {
  if (!shut_) (void)Shutdown();
  if (serving_.joinable()) serving_.join();
}

void Gate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

// Once opened, the gate stays open, so a late caller passes at once. After kGuard the wait ends
// anyway, so a test that fails early does not block its handlers forever.
void Gate::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kGuard, [this] { return open_; });
}

}  // namespace mivo::testing
