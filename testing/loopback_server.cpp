/*
 * Implements a small threaded HTTP server for tests, plus the gate, connection and answer helpers
 * around it. AcceptLoop runs on one thread and starts a Serve thread per connection, which reads a
 * request, records it and then calls the handler, repeating until the handler returns false, the
 * peer leaves or the server stops. mu_ guards the recorded requests, the open descriptors and the
 * connection threads; the destructor depends on a strict order to wake and join them all.
 */
#include "testing/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/strings.h"

namespace testkit {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

int BoundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("getsockname failed");
  }
  return ntohs(addr.sin_port);
}

// Reads until `buf` holds `want` bytes or more; false on EOF or error.
bool ReadAtLeast(int fd, std::string& buf, size_t want) {
  char tmp[16384];
  while (buf.size() < want) {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  return true;
}

// Reads one request from `buf`/`fd`; false when the connection ended first or the request is not
// one the fakes serve (no request line, a chunked body).
bool ReadRequest(int fd, std::string& buf, ReceivedRequest& req) {
  size_t end;
  // Searches before reading, because buf may already hold the next request, received together with
  // the previous one.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadAtLeast(fd, buf, buf.size() + 1)) return false;
  }
  // This view points into buf, whose storage the body read below may move, so neither it nor the
  // views cut from it are used after that read.
  std::string_view head(buf.data(), end);
  req.head = head;
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // First and last space: in "POST / HTTP/1.1" they are at 4 and 6, so the target is "/". A line
  // with fewer than two spaces is refused.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t content_length = 0;
  bool chunked = false;
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 2;
    // Advanced before the colon check, so that skipping a malformed field still moves on to the
    // next line.
    line_end = head.find("\r\n", start);
    std::string_view field = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(field.substr(0, colon));
    std::string value(core::TrimSpace(field.substr(colon + 1)));
    if (core::EqualFold(name, "Content-Length")) {
      content_length = std::strtoul(value.c_str(), nullptr, 10);
    }
    if (core::EqualFold(name, "Transfer-Encoding")) chunked = true;
    req.headers.Add(std::move(name), std::move(value));
  }
  if (chunked) return false;  // the clients under test always send a length
  size_t body_start = end + 4;
  if (!ReadAtLeast(fd, buf, body_start + content_length)) return false;
  req.body = buf.substr(body_start, content_length);
  // Removes just this request; bytes of a following one stay for the next call.
  buf.erase(0, body_start + content_length);
  return true;
}

}  // namespace

void Gate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();  // under the lock: a waiter may destroy the gate as soon as it returns
}

void Gate::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kGuard, [&] { return open_; });
}

bool Conn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as a failed send instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Answer(int status, std::string_view body,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0) {
    throw std::runtime_error(std::string("test server: ") + std::strerror(errno));
  }
  port_ = BoundPort(listen_fd_);
  // Started last, since the loop uses listen_fd_ right away; clients connecting earlier wait in
  // the listen backlog.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  stopping_ = true;
  hold_.Open();
  shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the descriptor is closed, so its number cannot be reused while accept4 is using
  // it, and before conns_ is taken, so no connection can be added afterwards.
  acceptor_.join();
  close(listen_fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  // Joined without mu_, because Serve needs that lock to finish and would otherwise deadlock with
  // this thread.
  for (auto& t : conns) t.join();
}

std::string TestServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool TestServer::WaitRequests(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kGuard, [&] { return requests_.size() >= n; });
}

std::vector<ReceivedRequest> TestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestServer::AcceptLoop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    int number = ++accepted_;
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    // Registered before its thread starts, so the destructor can find and shut down the descriptor
    // and Serve's erase has an entry to remove.
    open_fds_.insert(fd);
    conns_.emplace_back([this, fd, number] { Serve(fd, number); });
  }
}

void TestServer::Serve(int fd, int number) {
  std::string buf;
  Conn conn(fd, &hold_);
  for (;;) {
    ReceivedRequest req;
    if (!ReadRequest(fd, buf, req)) break;
    req.connection = number;
    {
      std::lock_guard lock(mu_);
      // Taken under the same lock as the push, so index equals the request's place in requests_.
      // Recording comes before the handler, so a client that has its answer will find its request
      // listed.
      req.index = static_cast<int>(requests_.size());
      requests_.push_back(req);
    }
    cv_.notify_all();
    if (!handler_(req, conn) || stopping_) break;
  }
  std::lock_guard lock(mu_);
  // Erased and closed under one lock; otherwise the destructor could shut down a number already
  // reused by another descriptor.
  open_fds_.erase(fd);
  close(fd);
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("FreeLoopbackPort: bind failed");
  }
  int port = BoundPort(fd);
  // The port is not reserved once closed, so a caller must cope with losing it, as Ganache::Start
  // does by retrying.
  close(fd);
  return port;
}

}  // namespace testkit
