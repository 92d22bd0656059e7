#pragma once
// Test-only: a small HTTP/1.1 server on a loopback port chosen by the system, standing in for a
// chain endpoint (EVM/Solana JSON-RPC, Bitcoin and TON address APIs, the bridge-chain node). It
// answers every request through one handler, records what it received, and can answer in ways a
// well-behaved framework never would: raw bytes (cut bodies, odd status lines) and no answer at
// all (a hung peer, released when the server stops). A TestServer (loopback_server.h) underneath.
//
// Thread safety: the handler runs on the connection's thread (one thread per connection); the
// public methods may be called from any thread. The destructor releases hung requests, closes
// every connection and joins its threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/loopback_server.h"

namespace chaintest {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the field `name` (any case), empty when absent.
  std::string Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // When set, these bytes are the whole answer (status line included) and the connection is
  // closed after them.
  std::optional<std::string> raw;
  // No answer: the request is held until the server is destroyed, then the connection closes.
  bool hang = false;
};

inline Reply JSONReply(std::string body, int status = 200) {
  return Reply{.status = status, .body = std::move(body)};
}
inline Reply HangReply() { return Reply{.hang = true}; }

using Handler = std::function<Reply(const Request&)>;

class FakeChainServer {
 public:
  // Answers every request with the reply last given to SetReply (until then: 200, empty body).
  FakeChainServer();
  // Answers every request through `handler` (SetReply has no effect).
  explicit FakeChainServer(Handler handler);
  ~FakeChainServer();
  FakeChainServer(const FakeChainServer&) = delete;
  FakeChainServer& operator=(const FakeChainServer&) = delete;

  // The reply of a server made without a handler, for the requests that arrive from now on.
  void SetReply(Reply reply);

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path = "") const;

  // Every request received so far, in arrival order.
  std::vector<Request> requests() const;
  // Blocks until at least `n` requests have arrived; false after a generous guard time (kGuard).
  bool WaitForRequests(size_t n) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  uint16_t port_ = 0;
};

// A port on which nothing listens (bound once, then closed), for refused-connection tests.
inline uint16_t ClosedPort() { return static_cast<uint16_t>(testkit::FreeLoopbackPort()); }

}  // namespace chaintest
