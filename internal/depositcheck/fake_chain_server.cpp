/*
 * Runs a small HTTP/1.1 server on a loopback port so that tests can script replies and inspect
 * what was sent. An acceptor thread gives each connection its own thread, which reads a request,
 * records it, wakes any waiter and then answers from the handler or, without one, from the current
 * reply. The threads share one State, whose mutex guards the recorded requests, the reply, the
 * open sockets and the stop flag. Destruction sets that flag, wakes blocked threads through socket
 * shutdown, and joins the acceptor before the connection threads.
 */
#include "internal/depositcheck/fake_chain_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/strings.h"
#include "mivo/message.h"

namespace chaintest {
namespace {

// Upper bound for WaitForRequests, so a request that never comes fails a test instead of hanging
// it.
constexpr auto kGuard = std::chrono::seconds(20);

// The reason phrase of the status line (any text for codes without a standard one).
std::string ReasonPhrase(int status) {
  const std::string_view text = mivo::StatusText(status);
  return std::string(text.empty() ? "Status" : text);
}

// Binds port 0 so that the kernel picks a free port, then reads the choice back into `port`. The
// caller owns the returned descriptor.
int Listen(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a client
    // that has hung up into an error return; SIGPIPE would by default end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::EqualFold(k, name)) return v;
  }
  return "";
}

// `handler` and `listen_fd` have no lock because they are set before the acceptor starts and stay
// unchanged while threads run. Connection threads may call `handler` at the same time, so it must
// cope with that.
struct FakeChainServer::State {
  Handler handler;  // empty: answer with `current_reply`
  int listen_fd = -1;

  mutable std::mutex mu;
  mutable std::condition_variable cv;    // signals new requests and stopping
  bool stopping = false;                 // guarded by mu
  std::vector<Request> received;         // guarded by mu
  std::set<int> open_fds;                // guarded by mu
  std::vector<std::thread> connections;  // guarded by mu
  Reply current_reply;                   // guarded by mu
  std::thread acceptor;

  void AcceptLoop();
  void Serve(int fd);
  // Reads one request; false when the peer closed or sent something unreadable.
  bool ReadRequest(int fd, std::string& buf, Request* req);
};

void FakeChainServer::State::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // Checking `stopping` and adding the socket under one lock leaves no gap: either the
    // destructor finds the socket in `open_fds`, or this loop sees the flag and closes it.
    std::lock_guard lock(mu);
    if (stopping) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    open_fds.insert(fd);
    connections.emplace_back([this, fd] { Serve(fd); });
  }
}

// `buf` lives as long as the connection: bytes read beyond this request stay in it and begin the
// next one.
bool FakeChainServer::State::ReadRequest(int fd, std::string& buf, Request* req) {
  auto fill = [&] {
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  std::string_view head(buf.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // The target lies between the first and last space: "POST /rpc HTTP/1.1" has them at 4 and 9,
  // giving "/rpc". A line with a single space makes both equal and is refused.
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return false;
  req->method = std::string(request_line.substr(0, sp1));
  req->target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t content_length = 0;
  bool chunked = false;
  // `line_end` sits on the CRLF before the next header. `head` excludes the final blank line, so
  // the last header finds no further CRLF and ends the loop.
  while (line_end != std::string_view::npos && line_end < head.size()) {
    size_t start = line_end + 2;
    size_t next = head.find("\r\n", start);
    std::string_view line =
        head.substr(start, next == std::string_view::npos ? head.npos : next - start);
    line_end = next;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(core::TrimSpace(line.substr(colon + 1)));
    if (core::EqualFold(name, "Content-Length"))
      content_length = std::strtoul(value.c_str(), nullptr, 10);
    if (core::EqualFold(name, "Transfer-Encoding")) chunked = true;
    req->headers.emplace_back(std::move(name), std::move(value));
  }
  if (chunked) return false;  // the clients under test always send a length
  size_t body_start = head_end + 4;
  // fill() can reallocate `buf`, which leaves `head` and the views cut from it dangling;
  // everything needed from them has been copied by now.
  while (buf.size() < body_start + content_length) {
    if (!fill()) return false;
  }
  req->body = buf.substr(body_start, content_length);
  buf.erase(0, body_start + content_length);
  return true;
}

void FakeChainServer::State::Serve(int fd) {
  std::string buf;
  for (;;) {
    Request req;
    if (!ReadRequest(fd, buf, &req)) break;
    {
      // Recorded before the answer goes out, so a test that has its reply also finds the request
      // in requests().
      std::lock_guard lock(mu);
      received.push_back(req);
    }
    cv.notify_all();
    Reply reply;
    if (handler) {
      // Called without `mu` held, so a handler may use requests() or SetReply without deadlocking.
      reply = handler(req);
    } else {
      std::lock_guard lock(mu);
      reply = current_reply;
    }
    if (reply.hang) {
      std::unique_lock lock(mu);
      // Holds the connection open until the server is destroyed, even if the client has already
      // given up.
      cv.wait(lock, [&] { return stopping; });
      break;
    }
    // Raw bytes may lack proper framing, so the connection ends after them instead of being
    // reused.
    if (reply.raw) {
      SendAll(fd, *reply.raw);
      break;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      ReasonPhrase(reply.status) + "\r\nContent-Type: " + reply.content_type +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" +
                      reply.body;
    if (!SendAll(fd, out)) break;
  }
  // Erasing and closing under one lock keeps the destructor from shutting down a descriptor number
  // that has since been reused.
  std::lock_guard lock(mu);
  open_fds.erase(fd);
  ::close(fd);
}

FakeChainServer::FakeChainServer() : FakeChainServer(Handler{}) {}

FakeChainServer::FakeChainServer(Handler handler) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  state_->listen_fd = Listen(&port_);
  state_->acceptor = std::thread([s = state_.get()] { s->AcceptLoop(); });
}

FakeChainServer::~FakeChainServer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    // shutdown wakes a blocked recv but leaves the descriptor open; Serve remains the one that
    // closes it.
    for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  state_->cv.notify_all();
  ::shutdown(state_->listen_fd, SHUT_RDWR);
  // Once the acceptor is joined no new connection thread can appear, so the swap below takes them
  // all. They are joined outside the lock because Serve needs `mu` to finish.
  state_->acceptor.join();
  ::close(state_->listen_fd);
  {
    std::lock_guard lock(state_->mu);
    threads.swap(state_->connections);
  }
  for (std::thread& t : threads) t.join();
}

void FakeChainServer::SetReply(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->current_reply = std::move(reply);
}

std::string FakeChainServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<Request> FakeChainServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

bool FakeChainServer::WaitForRequests(size_t n) const {
  std::unique_lock lock(state_->mu);
  // Counts requests since construction, not since this call; returns false when the guard time
  // runs out.
  return state_->cv.wait_for(lock, kGuard, [&] { return state_->received.size() >= n; });
}

// Nothing listens on the port after the close, so a connection is refused unless another process
// binds it meanwhile.
uint16_t ClosedPort() {
  uint16_t port = 0;
  int fd = Listen(&port);
  ::close(fd);
  return port;
}

}  // namespace chaintest
