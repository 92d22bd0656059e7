#pragma once
// The HTTP/1.1 server behind App. Internal to the web layer; the network library stays inside
// server.cpp and connection.cpp.
//
// Model: `io_threads` event loops, each running on its own thread with its own listening socket
// (SO_REUSEPORT on one shared port) and the connections it accepted. The loops accept, read and
// parse requests and keep the deadlines. A complete request is handed to the worker pool (or, for
// an Inline route, handled on the loop thread itself), which runs App::Handle and writes the answer
// straight to the connection's socket. One request per connection is in flight at a time, so
// pipelined requests are answered in order.
//
// Limits: header size (431), body size (413, from Content-Length before reading and while a
// chunked body grows), malformed requests (400); each of those answers closes its connection.
// Memory and connection bounds: request bodies held at once (read, or handed to a handler) share
// `body_budget` bytes; a body is charged as it arrives (a Content-Length body in full before its
// first byte is read), and a request that cannot be charged is answered 503 with Retry-After and
// its connection closed, so clients that send most of a body and stall pin at most the budget.
// One connection holds at most `body_limit` of body plus `header_limit` of header and a read
// buffer. Connections beyond `max_connections` in total or `max_connections_per_ip` from one
// client address are answered 503 and closed at accept (a value < 0 lifts the bound; behind a
// reverse proxy every client shares the proxy's address, so raise or lift the per-address bound
// there).
// Timeouts: idle keep-alive wait, the whole header from its first byte, the body, each write;
// a connection past its deadline is closed.
//
// Workers: a request of an Inline route runs on the loop thread that read it, with no hand-off;
// one of a Reserved route, and every error answer of the server's own, runs on a small reserved
// pool; every other request on the general pool, at most `max_in_flight` at once
// (beyond that: 503 with Retry-After, connection closed). A buffered answer the socket does not
// take at once is handed back to the loop, which writes the rest; the worker is free meanwhile.
//
// Request contexts: the readiness wait a connection arms while its request is handled also
// notices the client leaving (end of its sending, reset) and cancels the request's context; so
// does closing a connection with a request in flight, and the end of the handler chain
// (request_cancel.h).
//
// Lifecycle: Open → Serve (blocks) → Shutdown (any thread) makes Serve return. The destructor
// closes what is left (cancelling the requests still running), waits for running handlers, then
// stops the loops.
//
// Thread safety: Open and Serve on one thread; Port and Shutdown from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace mivo {

class App;

struct ServerOptions {
  std::chrono::milliseconds read_header_timeout{10'000};
  std::chrono::milliseconds read_timeout{60'000};
  std::chrono::milliseconds write_timeout{60'000};
  std::chrono::milliseconds idle_timeout{60'000};
  size_t header_limit = 16 * 1024;
  uint64_t body_limit = 4 * 1024 * 1024;
  uint64_t body_budget = 64 * 1024 * 1024;  // bytes of request bodies held at once, in total
  int max_connections = 10'000;             // open connections in total; < 0: no bound
  int max_connections_per_ip = 1'000;       // open connections per client address; < 0: none
  int io_threads = 1;
  int min_workers = 4;
  int max_workers = 1024;
  int worker_spin_us = 50;   // how long an idle worker looks for work before it sleeps
  int max_in_flight = 1024;  // requests on the general workers at once; more get 503
  int reserved_workers = 2;  // workers for Reserved routes and error answers (grow to 4x if stuck)
};

class Server {
 public:
  Server(App& app, ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `address` ("host:port", IPv4). Fails when the address is in use or
  // does not parse.
  core::Error Open(std::string_view address);
  uint16_t Port() const;
  // The bound address, e.g. "0.0.0.0:8080".
  std::string BoundAddress() const;

  // Serves until Shutdown finishes. REQUIRES: Open succeeded. Returns null.
  core::Error Serve();

  // Stops accepting, closes idle connections, waits for connections in flight until they close
  // or `ctx` ends (then closes them, cancelling their requests' contexts, and returns its
  // error). Returns once every loop has stopped accepting. Idempotent.
  core::Error Shutdown(const core::Context& ctx);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mivo
