#pragma once
// The server's event loops and connections. Internal to the web layer: only server.cpp and
// connection.cpp include this header (it pulls in the network library).
//
// Ownership: Server::Impl owns the loops; a loop owns its listening socket and, while they are
// open, its connections (conns). A worker running a handler holds a shared_ptr to the connection
// and hands the answer back by posting to the connection's loop. Loops outlive every worker task
// (the Impl joins the pool before stopping the loops).
//
// Threads: everything of a loop (its sockets, timers, connection state) is touched on that
// loop's thread only, except where a method says "worker".
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "mivo/request_ctx.h"
#include "mivo/server.h"
#include "mivo/wire.h"
#include "mivo/worker_pool.h"

namespace mivo {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

class Connection;

struct IoLoop {
  explicit IoLoop(Server::Impl& s) : server(s), acceptor(ioc), sweep_timer(ioc), retry_timer(ioc) {}

  Server::Impl& server;
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  tcp::acceptor acceptor;
  net::steady_timer sweep_timer;
  net::steady_timer retry_timer;
  std::list<std::shared_ptr<Connection>> conns;  // open connections of this loop
  bool accepting = false;
};

struct Server::Impl {
  Impl(App& a, ServerOptions o);

  void StartLoops();              // threads + accept + sweep
  void AcceptNext(IoLoop& loop);  // loop thread
  void Sweep(IoLoop& loop);       // loop thread: closes connections past their deadline
  void ArmSweep(IoLoop& loop);    // loop thread
  void ConnectionClosed();        // loop thread
  void PostToAll(std::function<void(IoLoop&)> fn);
  // Body budget (any thread): charges `n` bytes, false when the budget has no room.
  bool ChargeBody(uint64_t n);
  void ReleaseBody(uint64_t n) { body_used.fetch_sub(n, std::memory_order_acq_rel); }
  // Connection bounds (loop threads): counts a connection from `ip`, false (nothing counted)
  // when a bound is reached. ReleaseConnection undoes an admitted one.
  bool AdmitConnection(const std::string& ip);
  void ReleaseConnection(const std::string& ip);
  void Stop();  // joins the pool, stops and joins the loops

  App& app;
  const ServerOptions opts;
  std::chrono::milliseconds sweep_interval;
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<WorkerPool> reserved;  // cheap routes and error answers
  std::atomic<int64_t> general_in_flight{0};
  std::vector<std::unique_ptr<IoLoop>> loops;
  std::vector<std::thread> threads;

  std::atomic<bool> shutting_down{false};
  std::atomic<int64_t> open_conns{0};
  std::atomic<uint64_t> body_used{0};

  std::mutex admit_mu;
  std::unordered_map<std::string, int> conns_per_ip;  // guarded by admit_mu
  int64_t admitted = 0;                               // guarded by admit_mu

  std::mutex mu;
  std::condition_variable cv;  // open_conns reached 0 during shutdown, or stopped
  bool opened = false;         // guarded by mu
  bool stopped = false;        // guarded by mu: Shutdown finished, Serve returns
  size_t loops_closed = 0;     // guarded by mu: loops whose acceptor Shutdown has closed
  uint16_t port = 0;           // guarded by mu
  std::string bound;           // guarded by mu
};

// One answer ready to be written (built on a worker).
struct Answer {
  std::string head;
  std::string body;
  bool close = false;   // close the connection after writing
  bool abort = false;   // close at once without writing (a stream that failed midway)
  bool linger = false;  // unread request bytes may remain: drain them before closing
};

// A connection. The loop thread reads and parses requests, keeps the deadlines and closes; the
// worker that runs a request's handler also writes its answer straight to the socket (a
// non-blocking descriptor; it waits for writability itself), so the common path needs no
// hand-back to the loop.
//
// While a request is in flight (flight_ has kInFlight) the worker owns the write side and the
// loop does not close the descriptor: a close asked for meanwhile shuts the socket down
// (the client sees the end at once) and sets kCloseRequested; the worker, when done, hands
// the final close to the loop. For keep-alive requests the loop arms a readiness wait for the
// next request when it dispatches; whichever of "next request readable" and "answer written"
// comes second resumes reading (kReadable records the first).
//
// That readiness wait (armed for every request unless the next one is already buffered) also
// tells whether the client is still there: the end of its sending or a reset while the request
// is in flight cancels the request's context (cancel_); bytes of a next request just end the
// wait, and stay in buffer_ for the parser. Closing a connection with a request in flight (a
// reset, the shutdown's deadline) cancels it too, and so does the end of the handler chain.
class Connection : public std::enable_shared_from_this<Connection>, public BodySink {
 public:
  Connection(IoLoop& loop, tcp::socket socket, std::string remote, std::string ip);
  ~Connection() override;

  void Start();        // loop thread
  void Expire();       // loop thread: the deadline passed
  void CloseIfIdle();  // loop thread: at shutdown, between requests
  void Close();        // loop thread: idempotent
  SteadyClock::time_point deadline() const {
    return SteadyClock::time_point(
        SteadyClock::duration(deadline_.load(std::memory_order_relaxed)));
  }

  std::list<std::shared_ptr<Connection>>::iterator self_it;

  // BodySink, on the worker running this connection's handler.
  core::Error Begin(RequestCtx& rc) override;
  core::Error Chunk(std::string_view bytes) override;

 private:
  enum class Phase {
    kIdle,  // waiting for the first byte of a request
    kReadingHeader,
    kReadingBody,
    kHandling,   // a request was handed to a worker (or its answer is written; see flight_)
    kWriting,    // writing "100 Continue"
    kLingering,  // write side shut, discarding input before closing
    kClosed,
  };
  static constexpr int kInFlight = 1;
  static constexpr int kReadable = 2;
  static constexpr int kCloseRequested = 4;
  // Set by the worker when its answer ends the connection: a readiness wait that completes
  // afterwards leaves the closing to the close the worker posted.
  static constexpr int kClosing = 8;

  void ReadNext(bool readable);
  // Reads some bytes into buffer_, then calls done(ec) (eof as an error).
  template <class Done>
  void ReadSome(Done done);
  void StartHeader();
  void OnHeader(boost::beast::error_code ec);
  void ReadBody();
  void ReadBodySome();
  void OnBody(boost::beast::error_code ec);
  // Charges the body budget up to `bytes` held by this request; false when it has no room.
  bool ChargeUpTo(uint64_t bytes);
  void ReleaseCharge();
  void OnReadError(boost::beast::error_code ec);
  void Dispatch();
  void DispatchError(int status);
  void Watch();  // loop thread: arms the readiness wait for the request being dispatched
  void OnNextReadable(boost::beast::error_code ec);
  void Resume();  // loop thread, after the worker finished a keep-alive answer
  void LingerClose();
  void DiscardInput();
  void CloseSocket();
  void SetDeadline(std::chrono::milliseconds d) {
    deadline_.store((SteadyClock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void ClearDeadline() {
    deadline_.store(SteadyClock::time_point::max().time_since_epoch().count(),
                    std::memory_order_relaxed);
  }

  // Worker side.
  void RunHandler();
  void RunError(Request req, int status);
  void Complete(RequestCtx& rc, bool keep_alive_allowed, bool linger);
  // After the answer is written (on the worker or, when handed off, on the loop thread).
  void Finish(bool close, bool drain);
  // Writes what the socket takes now; *sent counts the bytes. Fails when the peer is gone.
  core::Error SendNow(std::string_view a, std::string_view b, size_t* sent);
  // Loop thread: writes the rest of `a` after its first `sent` bytes, then Finish.
  void WriteRest(std::shared_ptr<Answer> a, size_t sent, bool close, bool drain);
  Answer BuildAnswer(RequestCtx& rc, bool keep_alive_allowed);
  // Writes every byte of the parts before `deadline`; fails when the peer is gone or too slow.
  core::Error SendAll(std::string_view a, std::string_view b, SteadyClock::time_point deadline);

  IoLoop& loop_;
  Server::Impl& server_;
  tcp::socket socket_;
  const int fd_;
  const std::string remote_;
  const std::string ip_;  // the client address counted by AdmitConnection
  // Bytes of the body budget this connection's request holds. Charged on the loop thread;
  // released there when the next request starts, or when the connection is destroyed (after the
  // worker that held the body let go of it).
  std::atomic<uint64_t> charged_{0};
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Phase phase_ = Phase::kIdle;  // loop thread only
  std::atomic<int64_t> deadline_{SteadyClock::time_point::max().time_since_epoch().count()};
  std::atomic<int> flight_{0};
  size_t linger_left_ = 0;
  bool peer_sent_eof_ = false;  // loop thread only: the client's end of sending was read
  bool watch_pending_ = false;  // loop thread only: the readiness wait's read is outstanding
  // The context of the request in flight: reset by the loop at dispatch, cancelled by the loop
  // (client gone, connection closed) or by the worker (chain returned).
  RequestCancel cancel_;

  // Set on the loop thread before a request is handed to a worker, read by that worker.
  bool request_keep_alive_ = true;
  bool inline_ = false;             // the request runs on the loop thread (an Inline route)
  bool counted_in_flight_ = false;  // the request counts in general_in_flight
  bool head_request_ = false;
  int version_ = 11;
  // Owned by the worker while a handler streams.
  wire::Framing stream_framing_ = wire::Framing::kChunked;
  bool stream_no_body_ = false;
  bool stream_keep_alive_ = false;
  uint64_t stream_left_ = 0;  // for Framing::kLength
};

// Parses "host:port" (IPv4; empty host = every interface) and binds `count` listening sockets
// sharing the port (SO_REUSEPORT when count > 1). The port is probed first with an exclusive
// bind so that an address in use is reported even when another process shares ports.
struct BoundSockets {
  std::vector<int> fds;
  uint16_t port = 0;
  std::string address;  // "ip:port"
};
core::Result<BoundSockets> BindListeners(std::string_view address, int count);

}  // namespace mivo
