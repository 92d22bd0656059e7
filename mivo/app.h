#pragma once
// The web application: configuration, route registration, serving and graceful shutdown.
//
//   auto app = mivo::New({.AppName = "orvo-bridge", .DisableStartupMessage = true});
//   app->Use(middleware::Recover(), middleware::RequestID());
//   app->Get("/health", [](mivo::Ctx& c) { return c.JSON(200, health); });
//   std::thread t([&] { err = app->Listen(":8080"); });   // blocks until shut down
//   ...
//   app->ShutdownWithContext(ctx);                          // from another thread
//
// Serving: HTTP/1.1 with keep-alive over IPv4. Network I/O runs on `IOThreads` threads, each with
// its own event loop and listening socket on the shared port; handlers (but Inline routes') do
// not run there but on a worker pool that grows while workers are stuck in long handlers (up to
// `MaxWorkers`), so a handler that blocks does not delay other requests. Requests on one connection
// are answered in order. Every answer carries the Server header (unless "-").
//
// Keeping the service answering: a handler that waits on a slow upstream holds its worker thread
// for as long. So that such requests cannot take every thread,
//   - requests running on the general workers are bounded (`MaxInFlight`, default `MaxWorkers`):
//     past it a request is answered 503 with "Retry-After: 1" at once instead of queueing;
//   - routes marked `RouteOptions{.Inline = true}` run on the I/O thread that read the request,
//     at once, without a hand-off to a worker: they never queue behind slow routes, do not count
//     in MaxInFlight, and cost the least. Everything else on that I/O thread waits while such a
//     handler runs, so mark only handlers that take microseconds and never block or stream (a
//     health document that reads counters):
//         app->Get("/health", health, {.Inline = true});
//   - routes marked `RouteOptions{.Reserved = true}` (and the server's own error answers) run on
//     a small reserved pool of workers (`ReservedWorkers`), so they never queue behind slow
//     routes and do not count in MaxInFlight. For handlers that never block but may take longer
//     than an Inline one should (a catalogue built from the configuration):
//         app->Get("/v1/networks", networks, {.Reserved = true});
//   - a group of routes that call a slow upstream gets its own bound, shared by the routes
//     registered with the same ConcurrencyLimit; a full group answers 503 with Retry-After at
//     once (limit.h):
//         auto upstream = mivo::NewConcurrencyLimit(64);
//         app->Method("POST", "/v1/bridge/swaps", create, {.Limit = upstream});
//   - a buffered answer that the client does not read as fast as it is written is handed to the
//     I/O loop, which writes the rest (within WriteTimeout) while the worker moves on. Streamed
//     answers (RequestCtx::Flush) are written by their handler's worker.
//
// Typed operations and their OpenAPI document are not provided: `OpenAPI` is carried in the
// configuration only (the service registers no typed operation, so the document would not be
// served anyway).
//
// Lifecycle: New → Use/Get/Method/All (before serving) → Listen (or Open + Serve) →
// ShutdownWithContext. Registration after serving has started is not allowed.
// The destructor closes the connections left, which cancels their requests' contexts, and waits
// for handlers that are still running.
//
// Thread safety: registration happens on one thread before serving; afterwards the App is
// read-only and `Port`, `ShutdownWithContext` may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "log/logger.h"
#include "mivo/ctx.h"
#include "mivo/errors.h"
#include "mivo/handler.h"
#include "mivo/limit.h"
#include "mivo/router.h"

namespace mivo {

struct OpenAPIConfig {
  std::string Title;
  std::string Description;
  std::string Version;
  bool Disabled = false;
};

inline constexpr int64_t kDefaultBodyLimit = 4 * 1024 * 1024;
inline constexpr std::string_view kDefaultServerHeader = "mivo";

struct Config {
  logging::Logger Logger;                    // a zero logger: New makes one with "module" = "mivo"
  std::shared_ptr<void> Loader;              // carried, not used
  std::vector<std::string> AllowedRuntimes;  // carried, not used
  std::string ServerHeader;                  // empty: "mivo"; "-": no Server header
  int64_t BodyLimit = 0;                     // bytes; <= 0: 4 MiB
  std::string AppName;
  bool DisableStartupMessage = false;
  ErrorHandlerFunc ErrorHandler;  // empty: errorHandler
  OpenAPIConfig OpenAPI;

  // Server limits and threads (zero values take the defaults shown).
  std::chrono::milliseconds ReadHeaderTimeout{0};  // 10 s: from a request's first byte to its
                                                   // header's end
  std::chrono::milliseconds ReadTimeout{0};        // 60 s: reading a request body
  std::chrono::milliseconds WriteTimeout{0};       // 60 s: each write of an answer
  std::chrono::milliseconds IdleTimeout{0};        // 60 s: keep-alive wait for the next request
  size_t HeaderLimit = 0;                          // 16 KiB: request line + headers
  int IOThreads = 0;                               // hardware threads, at most 4
  int MaxWorkers = 0;                              // 1024 handler threads at most
  // Bounds against clients that hold memory or connections (see server.h): request bodies held
  // at once share BodyBudget bytes (0: 64 MiB; a body that cannot be charged is answered 503 with
  // Retry-After); open connections in total (0: 10,000) and per client address (0: 1,000); a
  // negative bound is no bound. Behind a reverse proxy every client has the proxy's address.
  int64_t BodyBudget = 0;
  int MaxConnections = 0;
  int MaxConnectionsPerIP = 0;
  // Requests handled at once on the general workers (every route not Inline or Reserved); one more
  // is answered 503 with Retry-After at once, its connection closed. 0: MaxWorkers.
  int MaxInFlight = 0;
  // Reserved workers for Reserved routes and the server's own error answers (0: 2; they grow up
  // to four times that while stuck).
  int ReservedWorkers = 0;
  // Bind refuses a body with more form fields or JSON values than this (413); 0: 10,000.
  size_t MaxBodyFields = 0;
};

class App;

// How one route is served (see "Keeping the service answering" above).
struct RouteOptions {
  // Microseconds of work that never blocks nor streams (a health document, counters): run on
  // the I/O thread, so it never queues behind other routes and is not counted in MaxInFlight.
  // Takes precedence over Reserved.
  bool Inline = false;
  // Cheap and never blocking, but more than an Inline route should be: served from the reserved
  // workers, so it never queues behind other routes and is not counted in MaxInFlight.
  bool Reserved = false;
  // The route's group bound: when that many requests of the group run, the next is answered
  // 503 with Retry-After at once (limit.h). Routes sharing the pointer share the bound.
  std::shared_ptr<ConcurrencyLimit> Limit;
};

// A handle for further registrations on an App.
class Router {
 public:
  explicit Router(App* app) : app_(app) {}
  Router Get(std::string_view path, Handler handler, RouteOptions opts = {});
  Router Method(std::string_view method, std::string_view path, Handler handler,
                RouteOptions opts = {});
  Router All(std::string_view path, Handler handler, RouteOptions opts = {});

 private:
  App* app_;
};

class Server;

class App {
 public:
  // Use New().
  explicit App(Config config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The configuration after defaults, and the logger.
  const Config& config() const { return config_; }
  const logging::Logger& Log() const { return logger_; }

  // Appends each handler, in order, to the middleware that runs before every route.
  template <class... H>
  Router Use(H&&... handlers) {
    (routes_.AddMiddleware(Handler(std::forward<H>(handlers))), ...);
    return Router(this);
  }
  Router Get(std::string_view path, Handler handler, RouteOptions opts = {});
  // One route for one method ("GET", "POST", ...).
  Router Method(std::string_view method, std::string_view path, Handler handler,
                RouteOptions opts = {});
  // One route for GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE and PATCH.
  Router All(std::string_view path, Handler handler, RouteOptions opts = {});

  // Registers a shutdown hook; hooks run in registration order at ShutdownWithContext.
  void OnShutdown(std::function<core::Error()> hook);

  // Logs "mivo listening" (addr), binds `address` ("host:port"; an empty host means every IPv4
  // interface; port 0 lets the system choose) and serves until shut down. Returns the bind
  // error ("listen tcp4 <address>: bind: address already in use") or null after shutdown.
  core::Error Listen(std::string_view address);
  // Listen in two steps, for callers that need the port before serving.
  core::Error Open(std::string_view address);
  core::Error Serve();  // REQUIRES: Open succeeded
  // The bound port; 0 before Open.
  uint16_t Port() const;

  // Runs the shutdown hooks (runClosers), then stops accepting, closes idle connections, lets
  // requests in flight finish and returns once every connection is closed. At the context's
  // end the remaining connections are closed, the contexts of their requests are cancelled (so
  // handlers waiting on outbound calls return) and its error (e.g. "context deadline exceeded")
  // is returned. Listen/Serve then return.
  core::Error ShutdownWithContext(const core::Context& ctx);

  // ---- used by the server and the request context ----
  const RouteTable& Routes() const { return routes_; }
  // Runs the chain for `rc` and turns a returned error into the answer.
  void Handle(RequestCtx& rc);
  // Answers `err` through the configured error handler.
  void HandleError(RequestCtx& rc, const core::Error& err);
  // The Server header value; empty for none.
  std::string_view ServerHeaderValue() const { return server_header_; }

 private:
  core::Error runClosers();

  Config config_;
  logging::Logger logger_;
  std::shared_ptr<void> loader_;
  RouteTable routes_;
  std::string server_header_;
  std::mutex closers_mu_;
  std::vector<std::function<core::Error()>> closers_;  // guarded by closers_mu_
  std::unique_ptr<Server> server_;
};

// Applies the defaults, builds the App and logs "mivo new" (json_variant).
std::unique_ptr<App> New(Config config = {});

}  // namespace mivo
