/*
 * Runs a small HTTP server on a loopback socket, so that a client can be tested over a real
 * connection with scripted answers. The constructor binds and starts an accepting thread, which
 * starts one thread per connection; that thread reads a single request, records it, asks the
 * handler for the raw answer and writes it back. One mutex guards the recorded requests, the open
 * descriptors, the connection threads and the stop flag. Destruction first wakes the blocked
 * threads and then joins them, so no thread outlives the object.
 */
#include "internal/txassembler/fake_rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace txassembler_test {
namespace {

// Reads one request (headers, then a Content-Length body); false when the peer went away.
bool ReadRequest(int fd, std::string* head_out, std::string* body) {
  std::string data;
  char buf[8192];
  size_t head_end = std::string::npos, need = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = data.substr(0, head_end);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        *head_out = head;
        // The head was lowercased above, so the header's spelling does not matter. 15 is the
        // length of "content-length:", and strtoul skips the space after it; without the header
        // the body counts as empty.
        size_t at = head.find("content-length:");
        need = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10);
      }
    }
    // The 4 is the blank line's "\r\n\r\n": with head_end 100 and need 42 the request is complete
    // at 146 bytes.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + need) {
      *body = data.substr(head_end + 4, need);
      return true;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end the
    // whole test process.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

FakeRPCServer::FakeRPCServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port was left 0, so the kernel picks a free one at bind; getsockname then writes it into
  // `a`, where port_ is read from.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeRPCServer::~FakeRPCServer() {
  std::vector<std::thread> conns;
  {
    // Flag and shutdowns share one critical section: a connection is either already in open_fds_
    // and gets shut down here, or AcceptLoop sees stopping_ and closes it.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    // With the acceptor joined, conns_ can no longer grow. The threads are joined outside the lock
    // because Serve takes it once more before it ends.
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  close(listen_fd_);
}

std::string FakeRPCServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::string> FakeRPCServer::Bodies() const {
  std::lock_guard lock(mu_);
  return bodies_;
}

std::vector<std::string> FakeRPCServer::Heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

std::string FakeRPCServer::Answer(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

void FakeRPCServer::AcceptLoop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) close(fd);
      return;
    }
    open_fds_.push_back(fd);
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeRPCServer::Serve(int fd) {
  std::string head, body;
  if (ReadRequest(fd, &head, &body)) {
    int index;
    {
      std::lock_guard lock(mu_);
      index = static_cast<int>(bodies_.size());
      bodies_.push_back(body);
      heads_.push_back(head);
    }
    // Runs without the lock, so handlers of parallel connections may overlap; `index` is the
    // zero-based order in which requests were recorded.
    const std::string answer = handler_(body, index);
    if (answer == kHang) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_; });
    } else {
      WriteAll(fd, answer);
    }
  }
  std::lock_guard lock(mu_);
  // The descriptor leaves the list before it is closed, under the lock, so the destructor cannot
  // shut down a number the system has since reused.
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  close(fd);
}

std::string ResultAnswer(std::string_view result_json) {
  return FakeRPCServer::Answer(
      200, R"({"id":1,"jsonrpc":"2.0","result":)" + std::string(result_json) + "}");
}

}  // namespace txassembler_test
