#pragma once
// A tiny HTTP/1.1 server on a loopback port chosen by the OS, for tests of the outbound clients
// (test-only). The chain endpoint fakes (fake_chain_server.h, fake_rpc_server.h) are built on it.
//
// Each accepted connection runs on its own thread and serves requests one after another
// (keep-alive) until the peer closes, the handler asks to close, or the server stops. Requests
// must frame their body with Content-Length (a chunked request closes the connection unanswered).
// The handler writes raw answer bytes itself, so a test can answer anything: a status and body, a
// body cut short, a hang, a huge stream.
//
// Every blocking wait is bounded by a generous guard (kGuard) so that a broken client fails the
// test instead of hanging it; no test relies on that time passing.
//
// Thread safety: every method may be called from any thread. The destructor opens the hold gate,
// shuts every connection down and joins all threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/httpc/headers.h"

namespace testkit {

inline constexpr std::chrono::seconds kGuard{20};

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent
  httpc::Headers headers;
  std::string body;
  int connection = 0;  // 1-based number of the connection it arrived on
  int index = 0;       // 0-based arrival order over the whole server
  std::string head;    // the request line and header lines as received (without the blank line)
};

// A one-shot latch a test opens: waiters wake when it opens (or after kGuard).
class Gate {
 public:
  void Open();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

// The connection a handler answers on.
class Conn {
 public:
  Conn(int fd, Gate* hold) : fd_(fd), hold_(hold) {}
  // Sends all of `bytes`; false once the peer is gone.
  bool Write(std::string_view bytes);
  // Waits until the server's hold gate opens (see TestServer::hold).
  void Hold() { hold_->Wait(); }

 private:
  int fd_;
  Gate* hold_;
};

// Answers one request; returns false to close the connection afterwards.
using Handler = std::function<bool(const ReceivedRequest&, Conn&)>;

// An answer's bytes: status line, the fields, a Content-Length and the body.
std::string Answer(int status, std::string_view body,
                   const std::vector<std::pair<std::string, std::string>>& fields = {});

class TestServer {
 public:
  explicit TestServer(Handler handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path) const;
  int port() const { return port_; }

  // The gate that Conn::Hold waits for; the test opens it, and so does the server when it stops.
  Gate& hold() { return hold_; }

  int accepted() const { return accepted_.load(); }
  // Blocks until at least `n` requests have arrived; false when they do not within kGuard.
  bool WaitRequests(size_t n);
  std::vector<ReceivedRequest> requests() const;

 private:
  void AcceptLoop();
  void Serve(int fd, int number);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  Gate hold_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ReceivedRequest> requests_;  // guarded by mu_
  std::set<int> open_fds_;                 // guarded by mu_
  std::vector<std::thread> conns_;         // guarded by mu_

  std::thread acceptor_;
};

// A TCP port on 127.0.0.1 that the OS reported free a moment ago (bound to port 0, read, closed):
// a port for a child process to listen on, or one on which nothing listens, for refused-connection
// tests.
int FreeLoopbackPort();

}  // namespace testkit
