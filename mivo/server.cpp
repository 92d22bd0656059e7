/*
 * Runs the event loops that accept connections, enforces the bounds on connections and body bytes,
 * sweeps expired connections and shuts the server down. Open binds the sockets and starts a thread
 * per loop; Serve merely waits until Shutdown sets stopped. Changes to a running loop's
 * connections are posted to that loop's thread. Shutdown waits for connections to drain, and the
 * destructor's Stop closes the rest and joins the threads.
 */
#include <algorithm>

#include "mivo/server_internal.h"

namespace mivo {
namespace {

// Bounds how late a passed deadline is noticed. With a shortest timeout of 10 s, an eighth is 1250
// ms, clamped to 250; with 100 ms it is 12 ms.
std::chrono::milliseconds SweepInterval(const ServerOptions& o) {
  auto shortest =
      std::min({o.read_header_timeout, o.read_timeout, o.write_timeout, o.idle_timeout});
  return std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

// While descriptors or memory are short, accepting again at once would likely fail again and spin,
// so AcceptNext pauses first.
bool RetryLater(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory;
}

}  // namespace

// The general pool's spinning and awake limits follow io_threads but stay at least 2. The reserved
// pool may grow to four times its base: reserved_workers of 2 gives 2 to 8 threads, and 0 counts
// as 1.
Server::Impl::Impl(App& a, ServerOptions o)
    : app(a),
      opts(o),
      sweep_interval(SweepInterval(o)),
      pool(std::make_unique<WorkerPool>(WorkerPoolOptions{
          .min_threads = static_cast<size_t>(o.min_workers),
          .max_threads = static_cast<size_t>(o.max_workers),
          .max_spinners = static_cast<size_t>(std::max(2, o.io_threads)),
          .max_awake = static_cast<size_t>(std::max(2, o.io_threads)),
          .spin = std::chrono::microseconds(o.worker_spin_us),
      })),
      reserved(std::make_unique<WorkerPool>(WorkerPoolOptions{
          .min_threads = static_cast<size_t>(std::max(1, o.reserved_workers)),
          .max_threads = static_cast<size_t>(4 * std::max(1, o.reserved_workers)),
          .max_spinners = 1,
          .max_awake = 2,
          .spin = std::chrono::microseconds(o.worker_spin_us),
      })) {}

// A failed exchange reloads used and repeats the test, so concurrent callers cannot together pass
// the budget. The second comparison catches wraparound of the sum. With a budget of 64 MiB and 62
// in use, a charge of 4 is refused and nothing is added.
bool Server::Impl::ChargeBody(uint64_t n) {
  uint64_t used = body_used.load(std::memory_order_relaxed);
  do {
    if (used + n > opts.body_budget || used + n < used) return false;
  } while (!body_used.compare_exchange_weak(used, used + n, std::memory_order_acq_rel));
  return true;
}

bool Server::Impl::AdmitConnection(const std::string& ip) {
  std::lock_guard lock(admit_mu);
  if (opts.max_connections >= 0 && admitted >= opts.max_connections) return false;
  int& n = conns_per_ip[ip];
  if (opts.max_connections_per_ip >= 0 && n >= opts.max_connections_per_ip) {
    // The lookup above inserted a zero entry for a new address; with a per-address bound of 0 it
    // would otherwise stay behind.
    if (n == 0) conns_per_ip.erase(ip);
    return false;
  }
  ++n;
  ++admitted;
  return true;
}

void Server::Impl::ReleaseConnection(const std::string& ip) {
  std::lock_guard lock(admit_mu);
  --admitted;
  auto it = conns_per_ip.find(ip);
  if (it != conns_per_ip.end() && --it->second <= 0) conns_per_ip.erase(it);
}

void Server::Impl::StartLoops() {
  for (auto& l : loops) {
    IoLoop& loop = *l;
    // The guard keeps run() from returning when nothing is pending. Accept and sweep are armed
    // before the thread starts, so nothing else touches the loop yet.
    loop.guard.emplace(loop.ioc.get_executor());
    loop.accepting = true;
    AcceptNext(loop);
    ArmSweep(loop);
    threads.emplace_back([&loop] { loop.ioc.run(); });
  }
}

void Server::Impl::AcceptNext(IoLoop& loop) {
  // Each path that goes on accepting calls AcceptNext once, which keeps a single accept
  // outstanding per loop.
  loop.acceptor.async_accept([this, &loop](boost::system::error_code ec, tcp::socket s) {
    if (!loop.accepting || ec == net::error::operation_aborted) return;
    if (ec) {
      if (RetryLater(ec)) {
        loop.retry_timer.expires_after(std::chrono::milliseconds(20));
        loop.retry_timer.async_wait([this, &loop](boost::system::error_code) {
          if (loop.accepting) AcceptNext(loop);
        });
      } else {
        AcceptNext(loop);
      }
      return;
    }
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    s.non_blocking(true, ignored);  // workers write answers straight to the descriptor
    auto ep = s.remote_endpoint(ignored);
    std::string ip = ignored ? std::string() : ep.address().to_string();
    std::string remote = ignored ? std::string() : ip + ":" + std::to_string(ep.port());
    if (!AdmitConnection(ip)) {
      // Over a connection bound: a short answer, written only if the socket takes it at once.
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; "
          "charset=utf-8\r\nRetry-After: 1\r\nConnection: close\r\nContent-Length: "
          "44\r\n\r\n{\"status\":503,\"error\":\"Service Unavailable\"}";
      (void)::send(s.native_handle(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      s.shutdown(tcp::socket::shutdown_send, ignored);
      s.close(ignored);
      AcceptNext(loop);
      return;
    }
    auto conn = std::make_shared<Connection>(loop, std::move(s), std::move(remote), std::move(ip));
    loop.conns.push_front(conn);
    conn->self_it = loop.conns.begin();
    // Counted before Start, so a close cannot lower the count first.
    open_conns.fetch_add(1, std::memory_order_relaxed);
    conn->Start();
    AcceptNext(loop);
  });
}

void Server::Impl::ArmSweep(IoLoop& loop) {
  loop.sweep_timer.expires_after(sweep_interval);
  loop.sweep_timer.async_wait([this, &loop](boost::system::error_code ec) {
    if (ec) return;
    Sweep(loop);
    ArmSweep(loop);
  });
}

void Server::Impl::Sweep(IoLoop& loop) {
  const auto now = SteadyClock::now();
  // Collected first, since expiring a connection may change loop.conns; the shared_ptr copies keep
  // them alive meanwhile.
  std::vector<std::shared_ptr<Connection>> expired;
  for (const auto& c : loop.conns) {
    if (c->deadline() <= now) expired.push_back(c);
  }
  for (const auto& c : expired) c->Expire();
}

// fetch_sub returns the old value, so 1 means the last connection. open_conns changes outside mu,
// so without the lock the wake-up could fall between Shutdown's check and its wait and be lost.
void Server::Impl::ConnectionClosed() {
  if (open_conns.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
      shutting_down.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
}

void Server::Impl::PostToAll(std::function<void(IoLoop&)> fn) {
  for (auto& l : loops) {
    IoLoop& loop = *l;
    net::post(loop.ioc, [fn, &loop] { fn(loop); });
  }
}

void Server::Impl::Stop() {
  // Close whatever is still open so that streaming handlers fail fast, let every handler
  // return (their answers are posted to loops that still run), then stop the loops.
  shutting_down.store(true);
  PostToAll([](IoLoop& loop) {
    loop.accepting = false;
    boost::system::error_code ignored;
    loop.acceptor.close(ignored);
    auto snapshot = std::vector<std::shared_ptr<Connection>>(loop.conns.begin(), loop.conns.end());
    for (auto& c : snapshot) c->Close();
  });
  pool.reset();
  reserved.reset();
  for (auto& l : loops) {
    l->guard.reset();
    l->ioc.stop();
  }
  for (auto& t : threads) t.join();
  threads.clear();
}

Server::Server(App& app, ServerOptions opts) : impl_(std::make_shared<Impl>(app, opts)) {}

Server::~Server() { impl_->Stop(); }

core::Error Server::Open(std::string_view address) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped || s.shutting_down) return core::New("mivo: server closed");
    if (s.opened) return core::New("mivo: server already listening");
  }
  core::Result<BoundSockets> bound = BindListeners(address, std::max(1, s.opts.io_threads));
  if (!bound) return bound.error();
  for (int fd : bound->fds) {
    auto loop = std::make_unique<IoLoop>(s);
    boost::system::error_code ec;
    loop->acceptor.assign(tcp::v4(), fd, ec);
    // The acceptor owns fd once assign succeeds; on failure fd would leak unless closed here.
    if (ec) {
      ::close(fd);
      continue;
    }
    s.loops.push_back(std::move(loop));
  }
  // mu is held through StartLoops, so a Shutdown that sees opened also finds started loops to post
  // to.
  std::lock_guard lock(s.mu);
  s.opened = true;
  s.port = bound->port;
  s.bound = bound->address;
  s.StartLoops();
  return {};
}

uint16_t Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

std::string Server::BoundAddress() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound;
}

core::Error Server::Serve() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (!s.opened) return core::New("mivo: server not listening");
  s.cv.wait(lock, [&] { return s.stopped; });
  return {};
}

core::Error Server::Shutdown(const core::Context& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.shutting_down.store(true);
    // Without loops there is nothing to drain; setting stopped makes a later Open fail.
    if (!s.opened) {
      s.stopped = true;
      s.cv.notify_all();
      return {};
    }
  }
  s.PostToAll([](IoLoop& loop) {
    loop.accepting = false;
    boost::system::error_code ignored;
    loop.acceptor.close(ignored);
    auto snapshot = std::vector<std::shared_ptr<Connection>>(loop.conns.begin(), loop.conns.end());
    for (auto& c : snapshot) c->CloseIfIdle();
    std::lock_guard lock(loop.server.mu);
    // A repeated Shutdown counts the loops again, so two calls on 2 loops reach 4; hence the >= in
    // drained.
    ++loop.server.loops_closed;
    loop.server.cv.notify_all();
  });

  // Wakes the wait below when ctx is cancelled. Registered and removed without mu held, because
  // the callback locks it.
  uint64_t cb = ctx.OnCancel([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  std::optional<SteadyClock::time_point> deadline = ctx.Deadline();
  core::Error err;
  {
    std::unique_lock lock(s.mu);
    // Every loop has stopped accepting (a loop that has not may still take a connection) and
    // every connection is closed.
    auto drained = [&] {
      return (s.open_conns.load() == 0 && s.loops_closed >= s.loops.size()) || s.stopped;
    };
    // drained is tested before ctx, so a server that is already empty returns null even when ctx
    // has ended.
    while (!drained()) {
      if ((err = ctx.Err())) break;
      if (deadline) {
        s.cv.wait_until(lock, *deadline);
      } else {
        s.cv.wait(lock);
      }
    }
  }
  ctx.RemoveCallback(cb);
  // These closes are posted, not awaited, so handlers may still be running on return.
  if (err) {
    s.PostToAll([](IoLoop& loop) {
      auto snapshot =
          std::vector<std::shared_ptr<Connection>>(loop.conns.begin(), loop.conns.end());
      for (auto& c : snapshot) c->Close();
    });
  }
  // Releases Serve, and any other Shutdown still waiting in drained.
  std::lock_guard lock(s.mu);
  s.stopped = true;
  s.cv.notify_all();
  return err;
}

}  // namespace mivo
