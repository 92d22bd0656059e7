/*
 * Ties settings, routes and the server together into one application. The constructor fills in
 * unset settings and derives the server's options from them; Listen then binds through Open and
 * runs through Serve. Handle runs a request's chain and turns a returned error or an escaping
 * exception into an answer through HandleError. ShutdownWithContext runs the registered hooks
 * first and stops the server after them.
 */
#include "mivo/app.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include "mivo/content_types.h"
#include "mivo/server.h"

namespace mivo {
namespace {

constexpr std::string_view kJSONVariant = "internal/json";
constexpr std::string_view kAllMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                            "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// Zero and negative durations both count as unset, so a timeout can't be switched off this way.
template <class D>
D OrDefault(D value, D fallback) {
  return value.count() > 0 ? value : fallback;
}

Config WithDefaults(Config c) {
  using std::chrono::milliseconds;
  if (c.Logger.IsZero()) c.Logger = logging::New("module", "mivo");
  if (c.BodyLimit <= 0) c.BodyLimit = kDefaultBodyLimit;
  if (c.ServerHeader.empty()) c.ServerHeader = std::string(kDefaultServerHeader);
  if (!c.ErrorHandler) c.ErrorHandler = errorHandler;
  c.ReadHeaderTimeout = OrDefault(c.ReadHeaderTimeout, milliseconds(10'000));
  c.ReadTimeout = OrDefault(c.ReadTimeout, milliseconds(60'000));
  c.WriteTimeout = OrDefault(c.WriteTimeout, milliseconds(60'000));
  c.IdleTimeout = OrDefault(c.IdleTimeout, milliseconds(60'000));
  if (c.HeaderLimit == 0) c.HeaderLimit = 16 * 1024;
  if (c.IOThreads <= 0) {
    // hardware_concurrency may return 0 when the count is unknown; the clamp makes that 1, and 16
    // cores give 4.
    c.IOThreads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  }
  if (c.MaxWorkers <= 0) c.MaxWorkers = 1024;
  // Has to follow the MaxWorkers default: with both unset, each becomes 1024.
  if (c.MaxInFlight <= 0) c.MaxInFlight = c.MaxWorkers;
  if (c.ReservedWorkers <= 0) c.ReservedWorkers = 2;
  if (c.MaxBodyFields == 0) c.MaxBodyFields = kDefaultMaxBodyFields;
  return c;
}

ServerOptions ToServerOptions(const Config& c) {
  ServerOptions o;
  o.read_header_timeout = c.ReadHeaderTimeout;
  o.read_timeout = c.ReadTimeout;
  o.write_timeout = c.WriteTimeout;
  o.idle_timeout = c.IdleTimeout;
  o.header_limit = c.HeaderLimit;
  // WithDefaults has already replaced limits of zero or less, so the cast can't wrap a negative
  // number.
  o.body_limit = static_cast<uint64_t>(c.BodyLimit);
  // Zero leaves the default of ServerOptions in place, and a negative budget becomes the largest
  // possible value. The two connection limits below treat zero the same way.
  if (c.BodyBudget != 0) {
    o.body_budget = c.BodyBudget < 0 ? UINT64_MAX : static_cast<uint64_t>(c.BodyBudget);
  }
  if (c.MaxConnections != 0) o.max_connections = c.MaxConnections;
  if (c.MaxConnectionsPerIP != 0) o.max_connections_per_ip = c.MaxConnectionsPerIP;
  o.io_threads = c.IOThreads;
  o.min_workers = std::max(2, 2 * c.IOThreads);
  // Keeps the maximum from falling below the minimum: with 4 I/O threads the minimum is 8, so a
  // MaxWorkers of 5 is raised to 8.
  o.max_workers = std::max(o.min_workers, c.MaxWorkers);
  o.max_in_flight = c.MaxInFlight;
  o.reserved_workers = c.ReservedWorkers;
  return o;
}

RouteMode ModeOf(const RouteOptions& opts) {
  // Inline wins when both options are set.
  if (opts.Inline) return RouteMode::kInline;
  return opts.Reserved ? RouteMode::kReserved : RouteMode::kGeneral;
}

// What an exception escaping the chain says about itself.
std::string CurrentExceptionText() {
  try {
    // Rethrows the exception now being handled, so this may be called only from within a catch
    // block; with no exception active, a bare throw ends the process.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Router Router::Get(std::string_view path, Handler handler, RouteOptions opts) {
  return app_->Get(path, std::move(handler), std::move(opts));
}
Router Router::Method(std::string_view method, std::string_view path, Handler handler,
                      RouteOptions opts) {
  return app_->Method(method, path, std::move(handler), std::move(opts));
}
Router Router::All(std::string_view path, Handler handler, RouteOptions opts) {
  return app_->All(path, std::move(handler), std::move(opts));
}

// The other members read config_, not the moved-from argument, so config_ must be initialized
// before them. A ServerHeader of "-" gives an empty header text; an empty setting can't, since
// WithDefaults has already replaced it.
App::App(Config config)
    : config_(WithDefaults(std::move(config))),
      logger_(config_.Logger),
      loader_(config_.Loader),
      server_header_(config_.ServerHeader == "-" ? std::string() : config_.ServerHeader),
      server_(std::make_unique<Server>(*this, ToServerOptions(config_))) {}

App::~App() = default;

Router App::Get(std::string_view path, Handler handler, RouteOptions opts) {
  return Method("GET", path, std::move(handler), std::move(opts));
}

Router App::Method(std::string_view method, std::string_view path, Handler handler,
                   RouteOptions opts) {
  if (opts.Limit) handler = Limited(opts.Limit, std::move(handler));
  routes_.Add(method, path, std::move(handler), ModeOf(opts));
  return Router(this);
}

Router App::All(std::string_view path, Handler handler, RouteOptions opts) {
  // Wrapped once, ahead of the loop. The loop then passes the handler without moving it, because
  // all nine methods need it.
  if (opts.Limit) handler = Limited(opts.Limit, std::move(handler));
  for (std::string_view m : kAllMethods) routes_.Add(m, path, handler, ModeOf(opts));
  return Router(this);
}

void App::OnShutdown(std::function<core::Error()> hook) {
  std::lock_guard lock(closers_mu_);
  closers_.push_back(std::move(hook));
}

core::Error App::Listen(std::string_view address) {
  if (core::Error err = Open(address)) return err;
  return Serve();
}

core::Error App::Open(std::string_view address) {
  // The line follows the bind, so a reader of the log knows the port accepts connections; a
  // failed bind still logs it first, before the caller reports the failure.
  core::Error bind_err = server_->Open(address);
  logger_.Info("mivo listening", "addr", address);
  if (bind_err) return bind_err;
  if (!config_.DisableStartupMessage) {
    std::printf("%s serving HTTP on %s (%d I/O threads, %zu routes)\n",
                config_.AppName.empty() ? "mivo" : config_.AppName.c_str(),
                server_->BoundAddress().c_str(), config_.IOThreads, routes_.Routes().size());
    // Output to a pipe or file is buffered, so without the flush the line could stay unseen while
    // the server runs.
    std::fflush(stdout);
  }
  return {};
}

core::Error App::Serve() { return server_->Serve(); }

uint16_t App::Port() const { return server_->Port(); }

core::Error App::runClosers() {
  std::vector<std::function<core::Error()>> hooks;
  {
    std::lock_guard lock(closers_mu_);
    // Taking the list out under the lock lets the hooks run without it, so a hook may call
    // OnShutdown without deadlock. A second call finds the list empty and does not run the same
    // hooks again.
    hooks.swap(closers_);
  }
  core::Error first;
  for (auto& hook : hooks) {
    core::Error err = hook();
    // A failing hook does not stop the later ones; if the second and third fail, the second's
    // error is returned.
    if (err && !first) first = err;
  }
  return first;
}

core::Error App::ShutdownWithContext(const core::Context& ctx) {
  // A hook's failure is only logged, so the server is still shut down and the caller gets that
  // result.
  if (core::Error err = runClosers()) logger_.Error("mivo shutdown hook failed", "err", err);
  return server_->Shutdown(ctx);
}

void App::Handle(RequestCtx& rc) {
  core::Error err;
  try {
    err = rc.Next();
  } catch (...) {
    // Without the Recover middleware an exception still must not take the server down.
    logger_.Error("mivo handler failed", "err", CurrentExceptionText(), "path", rc.Path(), "method",
                  rc.Method());
    // The exception's own text goes to the log only; the error handler receives this general
    // message.
    err = NewHTTPError(500, "internal server error");
  }
  if (err) HandleError(rc, err);
}

void App::HandleError(RequestCtx& rc, const core::Error& err) {
  // An answer already being streamed can't be replaced by an error page, so the stream is aborted
  // and ErrorHandler is not called.
  if (rc.Streaming()) {
    logger_.Error("mivo stream failed", "err", err, "path", rc.Path(), "method", rc.Method());
    rc.AbortStream();
    return;
  }
  core::Error failed;
  try {
    failed = config_.ErrorHandler(rc, err);
  } catch (...) {
    failed = core::New(CurrentExceptionText());
  }
  if (failed) {
    // Drops headers set before the failure, so they don't go out with the plain 500 answer.
    rc.Res().headers.Clear();
    (void)rc.Send(500, kContentTypeText, std::string(StatusText(500)));
  }
}

std::unique_ptr<App> New(Config config) {
  auto app = std::make_unique<App>(std::move(config));
  app->Log().Info("mivo new", "json_variant", kJSONVariant);
  return app;
}

}  // namespace mivo
