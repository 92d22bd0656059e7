#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>

#include "core/strings.h"
#include "mivo/app.h"
#include "mivo/errors.h"
#include "mivo/framing.h"
#include "mivo/server_internal.h"

namespace mivo {
namespace {

namespace beast = boost::beast;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kShrinkAbove = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

std::string_view SV(beast::string_view s) { return std::string_view(s.data(), s.size()); }

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

bool IsClientGone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == net::error::operation_aborted;
}

int SanitizeStatus(int status) { return status < 100 || status > 999 ? 500 : status; }

// The answer's Content-Length set by a streaming handler, if any and valid.
std::optional<uint64_t> DeclaredLength(const Response& res) {
  std::string_view v = res.headers.Get("Content-Length");
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

bool WantsClose(const Response& res) {
  return core::EqualFold(core::TrimSpace(res.headers.Get("Connection")), "close");
}

Request ToRequest(http::request<http::string_body>& msg, const std::string& remote, bool* ok) {
  Request r;
  r.method = std::string(SV(msg.method_string()));
  r.target = std::string(SV(msg.target()));
  r.version = static_cast<int>(msg.version());
  // Room for the fields and for a few that middleware adds (the request id).
  r.headers.Reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())) + 2);
  for (const auto& f : msg) r.headers.Add(SV(f.name_string()), SV(f.value()));
  r.body = std::move(msg.body());
  r.remote_addr = remote;
  *ok = wire::SplitTarget(r.target, &r.path, &r.raw_query) && (r.version == 10 || r.version == 11);
  return r;
}

const core::Error kWriteTimeout = core::New("mivo: write answer: timeout");

}  // namespace

Connection::Connection(IoLoop& loop, tcp::socket socket, std::string remote, std::string ip)
    : loop_(loop),
      server_(loop.server),
      socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      remote_(std::move(remote)),
      ip_(std::move(ip)) {}

Connection::~Connection() { ReleaseCharge(); }

bool Connection::ChargeUpTo(uint64_t bytes) {
  uint64_t held = charged_.load(std::memory_order_relaxed);
  if (bytes <= held) return true;
  const uint64_t want = bytes;
  if (!server_.ChargeBody(want - held)) return false;
  charged_.store(want, std::memory_order_relaxed);
  return true;
}

void Connection::ReleaseCharge() {
  uint64_t held = charged_.exchange(0, std::memory_order_acq_rel);
  if (held != 0) server_.ReleaseBody(held);
}

void Connection::Start() { ReadNext(false); }

template <class Done>
void Connection::ReadSome(Done done) {
  // Reads what arrives into the request buffer; the parser takes it from there.
  socket_.async_read_some(
      buffer_.prepare(kReadChunk),
      [self = shared_from_this(), done = std::move(done)](beast::error_code ec, size_t n) mutable {
        self->buffer_.commit(n);
        if (!ec && n == 0) ec = net::error::eof;
        done(ec);
      });
}

void Connection::StartHeader() {
  phase_ = Phase::kReadingHeader;
  SetDeadline(server_.opts.read_header_timeout);
  http::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

// ---- loop thread: reading ----

void Connection::ReadNext(bool readable) {
  if (phase_ == Phase::kClosed) return;
  if (server_.shutting_down.load(std::memory_order_acquire)) return Close();
  // After the client's end of sending nothing more can arrive, and a read would never complete
  // (the socket was reported drained; no new readiness follows the end): close.
  if (peer_sent_eof_ && buffer_.size() == 0) return Close();
  phase_ = Phase::kIdle;
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(server_.opts.header_limit));
  parser_->body_limit(server_.opts.body_limit);
  if (readable || buffer_.size() > 0) return StartHeader();
  if (buffer_.capacity() > kShrinkAbove) buffer_.shrink_to_fit();
  SetDeadline(server_.opts.idle_timeout);
  ReadSome([self = shared_from_this()](beast::error_code ec) {
    if (self->phase_ != Phase::kIdle) return;
    if (ec) return self->Close();
    self->StartHeader();
  });
}

void Connection::OnHeader(beast::error_code ec) {
  if (phase_ != Phase::kReadingHeader) return;
  if (ec) return OnReadError(ec);
  if (!FramingAcceptable(parser_->get())) return DispatchError(400);
  if (parser_->is_done()) return Dispatch();
  // A declared length is charged before any of it is read (the parser reserves that much).
  if (auto length = parser_->content_length(); length && !ChargeUpTo(*length)) {
    return DispatchError(503);
  }
  if (core::EqualFold(SV(parser_->get()[http::field::expect]), "100-continue")) {
    phase_ = Phase::kWriting;
    SetDeadline(server_.opts.write_timeout);
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code write_ec, size_t) {
                       if (self->phase_ != Phase::kWriting) return;
                       if (write_ec) return self->Close();
                       self->ReadBody();
                     });
    return;
  }
  ReadBody();
}

void Connection::ReadBody() {
  phase_ = Phase::kReadingBody;
  SetDeadline(server_.opts.read_timeout);
  ReadBodySome();
}

void Connection::ReadBodySome() {
  http::async_read_some(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
}

void Connection::OnBody(beast::error_code ec) {
  if (phase_ != Phase::kReadingBody) return;
  if (ec) return OnReadError(ec);
  // A chunked body is charged as it grows.
  if (!ChargeUpTo(parser_->get().body().size())) return DispatchError(503);
  if (parser_->is_done()) return Dispatch();
  ReadBodySome();
}

void Connection::OnReadError(beast::error_code ec) {
  if (ec == http::error::header_limit) return DispatchError(431);
  if (ec == http::error::body_limit) return DispatchError(413);
  if (IsClientGone(ec) || !IsParseError(ec)) return Close();
  DispatchError(400);
}

// ---- loop thread: handing requests to workers ----

void Connection::Dispatch() {
  const auto& msg = parser_->get();
  // Inline routes run here on the loop thread, reserved ones on the reserved workers; the others
  // count against the in-flight bound.
  std::string path, query;
  const RouteMode mode = wire::SplitTarget(SV(msg.target()), &path, &query)
                             ? server_.app.Routes().FirstMatchMode(SV(msg.method_string()), path)
                             : RouteMode::kGeneral;
  counted_in_flight_ = false;
  if (mode == RouteMode::kGeneral) {
    if (server_.general_in_flight.fetch_add(1, std::memory_order_acq_rel) >=
        server_.opts.max_in_flight) {
      server_.general_in_flight.fetch_sub(1, std::memory_order_acq_rel);
      return DispatchError(503);
    }
    counted_in_flight_ = true;
  }
  phase_ = Phase::kHandling;
  ClearDeadline();
  // The worker reads the parsed message in place; the loop frees it when the next request
  // starts (memory stays with the thread that allocated it).
  request_keep_alive_ = msg.keep_alive();
  head_request_ = msg.method() == http::verb::head;
  version_ = static_cast<int>(msg.version());
  const bool pipelined = buffer_.size() > 0;
  cancel_.Reset();
  if (mode == RouteMode::kInline) {
    // Handled and written before this thread does anything else: no readiness wait is needed
    // (the client cannot leave meanwhile), and Finish resumes reading itself.
    inline_ = true;
    flight_.store(kInFlight, std::memory_order_release);
    return RunHandler();
  }
  flight_.store(kInFlight | (pipelined ? kReadable : 0), std::memory_order_release);
  // Also for an answer that will close the connection: the wait then only watches the client.
  if (!pipelined) Watch();
  (mode == RouteMode::kReserved ? server_.reserved : server_.pool)
      ->Submit([self = shared_from_this()] { self->RunHandler(); });
}

void Connection::Watch() {
  watch_pending_ = true;
  ReadSome([self = shared_from_this()](beast::error_code ec) {
    self->watch_pending_ = false;
    self->OnNextReadable(ec);
  });
}

void Connection::DispatchError(int status) {
  phase_ = Phase::kHandling;
  ClearDeadline();
  Request req;
  const auto& partial = parser_->get();
  if (parser_->is_header_done()) {
    req.method = std::string(SV(partial.method_string()));
    req.target = std::string(SV(partial.target()));
    for (const auto& f : partial) req.headers.Add(SV(f.name_string()), SV(f.value()));
    wire::SplitTarget(req.target, &req.path, &req.raw_query);
  }
  req.remote_addr = remote_;
  request_keep_alive_ = false;
  head_request_ = false;
  version_ = 11;
  flight_.store(kInFlight, std::memory_order_release);
  server_.reserved->Submit([self = shared_from_this(), req = std::move(req), status]() mutable {
    self->RunError(std::move(req), status);
  });
}

void Connection::OnNextReadable(beast::error_code ec) {
  if (phase_ == Phase::kLingering) {
    // The close came while this read was outstanding (LingerClose left the discarding to it).
    if (ec) return Close();
    buffer_.clear();
    return DiscardInput();
  }
  if (phase_ != Phase::kHandling) return;
  if (ec) {
    // The client closed, reset or ended its sending: nobody may wait for the answer any more,
    // so the handler's outbound calls stop. A half-close still gets the answer in flight;
    // reading then meets the end and closes.
    cancel_.Cancel();
    if (ec != net::error::eof) return Close();
    peer_sent_eof_ = true;
  }
  int f = flight_.load(std::memory_order_acquire);
  while ((f & kInFlight) != 0) {
    // The answer is still being made: the worker resumes reading when it is done.
    if (flight_.compare_exchange_weak(f, f | kReadable, std::memory_order_acq_rel)) return;
  }
  if ((f & kClosing) != 0) return;  // the worker posted the close of this connection
  ReadNext(true);
}

void Connection::Resume() {
  if (phase_ != Phase::kHandling) return;
  ReadNext(true);
}

// ---- worker: running the handler and writing the answer ----

void Connection::RunHandler() {
  bool ok = false;
  Request req = ToRequest(parser_->get(), remote_, &ok);
  RequestCtx rc(&server_.app, std::move(req));
  // Leaves the in-flight count once the handlers are done, before the answer is written. The
  // flag is taken here: once the answer is out, the loop may set it for the next request.
  struct InFlight {
    std::atomic<int64_t>* count;
    bool counted;
    void Leave() {
      if (std::exchange(counted, false)) count->fetch_sub(1, std::memory_order_acq_rel);
    }
    ~InFlight() { Leave(); }  // an exception before Leave
  } in_flight{&server_.general_in_flight, std::exchange(counted_in_flight_, false)};
  if (!ok) {
    in_flight.Leave();
    int status = rc.Req().version == 10 || rc.Req().version == 11 ? 400 : 505;
    server_.app.HandleError(rc, NewFrameworkError(status));
    return Complete(rc, false, true);
  }
  rc.SetSink(this);
  rc.SetCancel(&cancel_);
  server_.app.Handle(rc);
  cancel_.Cancel();  // the request is done: what its context was handed to stops
  in_flight.Leave();
  Complete(rc, request_keep_alive_, false);
}

void Connection::RunError(Request req, int status) {
  RequestCtx rc(&server_.app, std::move(req));
  server_.app.HandleError(rc, NewFrameworkError(status));
  if (status == 503) rc.SetHeader("Retry-After", "1");
  Complete(rc, false, true);
}

void Connection::Complete(RequestCtx& rc, bool keep_alive_allowed, bool linger) {
  // The handler is done with the request body (freed with `rc` right after): its charge goes
  // before the answer is written, so a client that has the answer finds the budget free.
  ReleaseCharge();
  Answer a = BuildAnswer(rc, keep_alive_allowed);
  bool close = a.close || a.abort;
  const bool drain = linger || a.linger;
  if (!a.abort && (!a.head.empty() || !a.body.empty())) {
    size_t sent = 0;
    if (SendNow(a.head, a.body, &sent)) {
      close = true;
    } else if (sent < a.head.size() + a.body.size()) {
      // The client reads slower than the answer is written: the loop writes the rest and this
      // worker goes back to the pool. The request stays in flight until then.
      SetDeadline(server_.opts.write_timeout);
      auto pending = std::make_shared<Answer>(std::move(a));
      net::post(loop_.ioc, [self = shared_from_this(), pending, sent, close, drain] {
        self->WriteRest(pending, sent, close, drain);
      });
      return;
    }
  }
  Finish(close, drain);
}

void Connection::WriteRest(std::shared_ptr<Answer> a, size_t sent, bool close, bool drain) {
  std::string_view head = a->head, body = a->body;
  const size_t from_head = std::min(sent, head.size());
  head.remove_prefix(from_head);
  body.remove_prefix(sent - from_head);
  std::array<net::const_buffer, 2> bufs = {net::buffer(head.data(), head.size()),
                                           net::buffer(body.data(), body.size())};
  // A close meanwhile (deadline, shutdown, client gone) shuts the socket down, so the write
  // ends with an error and the connection closes.
  net::async_write(socket_, bufs,
                   [self = shared_from_this(), a, close, drain](beast::error_code ec, size_t) {
                     self->Finish(close || ec, drain);
                   });
}

void Connection::Finish(bool close, bool drain) {
  if (!close) SetDeadline(server_.opts.idle_timeout);
  // Read while the request is still in flight: once it is not, the loop may dispatch the next
  // (and a worker never writes the flag).
  const bool on_loop = inline_;
  if (on_loop) inline_ = false;
  // Sequentially consistent with the shutdown flag and CloseIfIdle's read of flight_: when a
  // shutdown starts while this answer is written, either CloseIfIdle sees the request done or
  // this worker sees the shutdown (below), so a kept-alive connection is never left open.
  int f = flight_.exchange(close ? kClosing : 0, std::memory_order_seq_cst);
  if (on_loop) {
    // An inline request (or the rest of its answer) finished on the loop thread: go on here.
    if ((f & kCloseRequested) != 0) return CloseSocket();
    if (close) {
      if (phase_ == Phase::kClosed) return;
      if (drain || buffer_.size() > 0) return LingerClose();
      return Close();
    }
    // Reading resumes after the loop's next poll rather than now: the client is only now
    // receiving this answer, so a read at once would meet an empty socket, while by then it has
    // often sent its next request (a read always tries the socket first, so nothing is missed).
    net::post(loop_.ioc, [self = shared_from_this()] {
      if (self->phase_ == Phase::kHandling) self->ReadNext(false);  // closes when shutting down
    });
    return;
  }
  auto self = shared_from_this();
  if ((f & kCloseRequested) != 0) {
    net::post(loop_.ioc, [self] { self->CloseSocket(); });
  } else if (close) {
    net::post(loop_.ioc, [self, drain] {
      if (self->phase_ == Phase::kClosed) return;
      if (drain || self->buffer_.size() > 0) return self->LingerClose();
      self->Close();
    });
  } else if ((f & kReadable) != 0) {
    net::post(loop_.ioc, [self] { self->Resume(); });
  } else if (server_.shutting_down.load(std::memory_order_seq_cst)) {
    net::post(loop_.ioc, [self] { self->CloseIfIdle(); });
  }
  // Otherwise the readiness wait armed at dispatch resumes reading.
}

Answer Connection::BuildAnswer(RequestCtx& rc, bool keep_alive_allowed) {
  Answer a;
  if (rc.Streaming()) {
    // A declared length not filled means a cut answer, unless no body is sent at all (HEAD,
    // 204, 304).
    a.abort = rc.Aborted() ||
              (!stream_no_body_ && stream_framing_ == wire::Framing::kLength && stream_left_ != 0);
    if (!a.abort && stream_framing_ == wire::Framing::kChunked && !stream_no_body_) {
      a.head = wire::kLastChunk;
    }
    a.close = !stream_keep_alive_ || server_.shutting_down.load(std::memory_order_acquire);
    return a;
  }
  Response& res = rc.Res();
  res.status = SanitizeStatus(res.status);
  bool keep_alive = keep_alive_allowed && !WantsClose(res) &&
                    !server_.shutting_down.load(std::memory_order_acquire);
  wire::HeadOptions o;
  o.framing = wire::Framing::kLength;
  o.content_length = res.body.size();
  o.keep_alive = keep_alive;
  o.version = version_;
  o.server = server_.app.ServerHeaderValue();
  a.head.reserve(256);
  wire::AppendHead(a.head, res, o);
  if (!head_request_ && !wire::StatusHasNoBody(res.status)) a.body = std::move(res.body);
  a.close = !keep_alive;
  return a;
}

core::Error Connection::SendNow(std::string_view a, std::string_view b, size_t* sent) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  int first = a.empty() ? 1 : 0;
  int count = b.empty() ? 1 : 2;
  *sent = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(count - first);
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return core::New(std::string("mivo: write answer: ") + std::strerror(errno));
    }
    *sent += static_cast<size_t>(n);
    auto done = static_cast<size_t>(n);
    while (first < count && done >= iov[first].iov_len) {
      done -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  return {};
}

core::Error Connection::SendAll(std::string_view a, std::string_view b,
                                SteadyClock::time_point deadline) {
  for (;;) {
    size_t sent = 0;
    if (core::Error err = SendNow(a, b, &sent)) return err;
    const size_t from_a = std::min(sent, a.size());
    a.remove_prefix(from_a);
    b.remove_prefix(sent - from_a);
    if (a.empty() && b.empty()) return {};
    // The socket is full: wait until it takes more, or the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return kWriteTimeout;
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1'000'000)));
    if (r == 0) return kWriteTimeout;
    if (r < 0 && errno != EINTR) return core::New("mivo: write answer: poll failed");
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) {
      return core::New("mivo: write answer: connection closed");
    }
  }
}

core::Error Connection::Begin(RequestCtx& rc) {
  Response& res = rc.Res();
  res.status = SanitizeStatus(res.status);
  std::optional<uint64_t> declared = DeclaredLength(res);
  wire::HeadOptions o;
  if (declared) {
    o.framing = wire::Framing::kLength;
    o.content_length = *declared;
    stream_left_ = *declared;
  } else {
    o.framing = version_ == 11 ? wire::Framing::kChunked : wire::Framing::kClose;
  }
  stream_framing_ = o.framing;
  stream_no_body_ = head_request_ || wire::StatusHasNoBody(res.status);
  stream_keep_alive_ = request_keep_alive_ && o.framing != wire::Framing::kClose &&
                       !WantsClose(res) && !server_.shutting_down.load(std::memory_order_acquire);
  o.keep_alive = stream_keep_alive_;
  o.version = version_;
  o.server = server_.app.ServerHeaderValue();
  std::string head;
  wire::AppendHead(head, res, o);
  std::string body = std::move(res.body);
  core::Error err = SendAll(head, {}, SteadyClock::now() + server_.opts.write_timeout);
  if (!err && !body.empty()) err = Chunk(body);
  return err;
}

core::Error Connection::Chunk(std::string_view bytes) {
  if (stream_no_body_ || bytes.empty()) return {};
  const auto deadline = SteadyClock::now() + server_.opts.write_timeout;
  switch (stream_framing_) {
    case wire::Framing::kChunked: {
      char size[24];
      auto r = std::to_chars(size, size + sizeof size - 2, bytes.size(), 16);
      *r.ptr++ = '\r';
      *r.ptr++ = '\n';
      if (core::Error err = SendAll(std::string_view(size, r.ptr), bytes, deadline)) return err;
      return SendAll("\r\n", {}, deadline);
    }
    case wire::Framing::kLength:
      if (bytes.size() > stream_left_) {
        return core::New("mivo: streamed body longer than its Content-Length");
      }
      stream_left_ -= bytes.size();
      return SendAll(bytes, {}, deadline);
    case wire::Framing::kClose:
      return SendAll(bytes, {}, deadline);
  }
  return {};
}

// ---- loop thread: closing ----

void Connection::LingerClose() {
  phase_ = Phase::kLingering;
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  SetDeadline(kLingerTime);
  linger_left_ = server_.opts.body_limit + 64 * 1024;
  // One read at a time: an outstanding readiness wait reads into buffer_ and, when it
  // completes, goes on discarding (OnNextReadable).
  if (watch_pending_) return;
  buffer_.clear();
  DiscardInput();
}

void Connection::DiscardInput() {
  auto space = buffer_.prepare(std::min<size_t>(64 * 1024, linger_left_ + 1));
  socket_.async_read_some(space, [self = shared_from_this()](beast::error_code ec, size_t n) {
    if (self->phase_ != Phase::kLingering) return;
    if (ec || n >= self->linger_left_) return self->Close();
    self->linger_left_ -= n;
    self->DiscardInput();
  });
}

void Connection::Expire() { Close(); }

void Connection::CloseIfIdle() {
  bool between_requests =
      phase_ == Phase::kIdle ||
      (phase_ == Phase::kHandling && (flight_.load(std::memory_order_seq_cst) & kInFlight) == 0);
  if (between_requests) Close();
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  ClearDeadline();
  // Released before the client can see the close, so that a client that saw it may connect
  // again at once.
  server_.ReleaseConnection(ip_);
  int f = flight_.fetch_or(kCloseRequested, std::memory_order_acq_rel);
  if ((f & kInFlight) != 0) {
    // A worker may still write: end the connection for the client now, free the descriptor
    // once the worker is done (it posts CloseSocket). Its handler's outbound calls stop.
    ::shutdown(fd_, SHUT_RDWR);
    cancel_.Cancel();
  } else {
    CloseSocket();
  }
  auto keep = shared_from_this();  // the list holds a reference; keep this alive until return
  loop_.conns.erase(self_it);
  server_.ConnectionClosed();
}

void Connection::CloseSocket() {
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace mivo
