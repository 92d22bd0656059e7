#include <charconv>

#include "core/strings.h"
#include "mivo/app.h"
#include "mivo/errors.h"
#include "mivo/server_internal.h"

namespace mivo {
namespace {

namespace beast = boost::beast;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kShrinkAbove = 64 * 1024;

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

bool IsClientGone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == net::error::operation_aborted;
}

std::string_view SV(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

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

// Completes a worker's blocking write exactly once; an abandoned completion (the loop dropped
// the operation) reports an aborted write.
struct WriteWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;

  void Set(beast::error_code e) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    ec = e;
    cv.notify_all();
  }
  beast::error_code Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
    return ec;
  }
};

class Completer {
 public:
  explicit Completer(std::shared_ptr<WriteWait> w) : w_(std::move(w)) {}
  Completer(Completer&& o) noexcept = default;
  Completer& operator=(Completer&&) = delete;
  ~Completer() {
    if (w_) w_->Set(net::error::operation_aborted);
  }
  void Set(beast::error_code ec) {
    if (w_) w_->Set(ec);
    w_.reset();
  }

 private:
  std::shared_ptr<WriteWait> w_;
};

Request ToRequest(http::request<http::string_body>& msg, const std::string& remote, bool* ok) {
  Request r;
  r.method = std::string(SV(msg.method_string()));
  r.target = std::string(SV(msg.target()));
  r.version = static_cast<int>(msg.version());
  for (const auto& f : msg) r.headers.Add(SV(f.name_string()), SV(f.value()));
  r.body = std::move(msg.body());
  r.remote_addr = remote;
  *ok = wire::SplitTarget(r.target, &r.path, &r.raw_query) && (r.version == 10 || r.version == 11);
  return r;
}

}  // namespace

Connection::Connection(IoLoop& loop, tcp::socket socket, std::string remote)
    : loop_(loop), server_(loop.server), socket_(std::move(socket)), remote_(std::move(remote)) {}

Connection::~Connection() = default;

void Connection::Start() { ReadNext(); }

void Connection::ReadNext() {
  if (phase_ == Phase::kClosed) return;
  if (server_.shutting_down.load(std::memory_order_acquire)) return Close();
  phase_ = Phase::kIdle;
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(server_.opts.header_limit));
  parser_->body_limit(server_.opts.body_limit);
  if (buffer_.size() > 0) return StartHeader();
  if (buffer_.capacity() > kShrinkAbove) buffer_.shrink_to_fit();
  SetDeadline(server_.opts.idle_timeout);
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](beast::error_code ec) {
                       if (self->phase_ != Phase::kIdle) return;
                       if (ec) return self->Close();
                       self->StartHeader();
                     });
}

void Connection::StartHeader() {
  phase_ = Phase::kReadingHeader;
  SetDeadline(server_.opts.read_header_timeout);
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            self->OnHeader(ec);
                          });
}

void Connection::OnHeader(beast::error_code ec) {
  if (phase_ != Phase::kReadingHeader) return;
  if (ec) return OnReadError(ec);
  if (parser_->is_done()) return Dispatch();
  const auto& req = parser_->get();
  if (core::EqualFold(SV(req[http::field::expect]), "100-continue")) {
    phase_ = Phase::kWriting;
    SetDeadline(server_.opts.write_timeout);
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (self->phase_ != Phase::kWriting) return;
                       if (ec) return self->Close();
                       self->ReadBody();
                     });
    return;
  }
  ReadBody();
}

void Connection::ReadBody() {
  phase_ = Phase::kReadingBody;
  SetDeadline(server_.opts.read_timeout);
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     self->OnBody(ec);
                   });
}

void Connection::OnBody(beast::error_code ec) {
  if (phase_ != Phase::kReadingBody) return;
  if (ec) return OnReadError(ec);
  Dispatch();
}

void Connection::OnReadError(beast::error_code ec) {
  if (ec == http::error::header_limit) return DispatchError(431);
  if (ec == http::error::body_limit) return DispatchError(413);
  if (IsClientGone(ec) || !IsParseError(ec)) return Close();
  DispatchError(400);
}

void Connection::Dispatch() {
  phase_ = Phase::kHandling;
  ClearDeadline();
  http::request<http::string_body> msg = parser_->release();
  request_keep_alive_ = msg.keep_alive();
  head_request_ = msg.method() == http::verb::head;
  version_ = static_cast<int>(msg.version());
  server_.pool->Submit([self = shared_from_this(), msg = std::move(msg)]() mutable {
    self->RunHandler(std::move(msg));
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
  server_.pool->Submit([self = shared_from_this(), req = std::move(req), status]() mutable {
    self->RunError(std::move(req), status);
  });
}

void Connection::RunHandler(http::request<http::string_body> msg) {
  bool ok = false;
  Request req = ToRequest(msg, remote_, &ok);
  RequestCtx rc(&server_.app, std::move(req));
  if (!ok) {
    int status = rc.Req().version == 10 || rc.Req().version == 11 ? 400 : 505;
    server_.app.HandleError(rc, NewFrameworkError(status));
    return PostAnswer(rc, false, true);
  }
  rc.SetSink(this);
  server_.app.Handle(rc);
  PostAnswer(rc, request_keep_alive_);
}

void Connection::RunError(Request req, int status) {
  RequestCtx rc(&server_.app, std::move(req));
  server_.app.HandleError(rc, NewFrameworkError(status));
  PostAnswer(rc, false, true);
}

void Connection::PostAnswer(RequestCtx& rc, bool keep_alive_allowed, bool linger) {
  Answer a = BuildAnswer(rc, keep_alive_allowed);
  a.linger = linger;
  net::post(loop_.ioc, [self = shared_from_this(), a = std::move(a)]() mutable {
    self->Finish(std::move(a));
  });
}

Answer Connection::BuildAnswer(RequestCtx& rc, bool keep_alive_allowed) {
  Answer a;
  if (rc.Streaming()) {
    a.abort = rc.Aborted() || (stream_framing_ == wire::Framing::kLength && stream_left_ != 0);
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
                       !WantsClose(res) &&
                       !server_.shutting_down.load(std::memory_order_acquire);
  o.keep_alive = stream_keep_alive_;
  o.version = version_;
  o.server = server_.app.ServerHeaderValue();
  if (declared) res.headers.Set("Content-Length", std::to_string(*declared));
  std::string head;
  wire::AppendHead(head, res, o);
  if (stream_no_body_) return WriteFromWorker(std::move(head));
  std::string body = std::move(res.body);
  core::Error err = WriteFromWorker(std::move(head));
  if (!err && !body.empty()) err = Chunk(body);
  return err;
}

core::Error Connection::Chunk(std::string_view bytes) {
  if (stream_no_body_ || bytes.empty()) return {};
  std::string framed;
  switch (stream_framing_) {
    case wire::Framing::kChunked:
      wire::AppendChunk(framed, bytes);
      break;
    case wire::Framing::kLength:
      if (bytes.size() > stream_left_) {
        return core::New("mivo: streamed body longer than its Content-Length");
      }
      stream_left_ -= bytes.size();
      framed.assign(bytes);
      break;
    case wire::Framing::kClose:
      framed.assign(bytes);
      break;
  }
  return WriteFromWorker(std::move(framed));
}

core::Error Connection::WriteFromWorker(std::string bytes) {
  auto wait = std::make_shared<WriteWait>();
  auto data = std::make_shared<std::string>(std::move(bytes));
  net::post(loop_.ioc, [self = shared_from_this(), data, done = Completer(wait)]() mutable {
    if (self->phase_ != Phase::kHandling && self->phase_ != Phase::kStreaming) return;
    self->phase_ = Phase::kStreaming;
    self->SetDeadline(self->server_.opts.write_timeout);
    net::async_write(self->socket_, net::buffer(*data),
                     [self, data, done = std::move(done)](beast::error_code ec, size_t) mutable {
                       if (self->phase_ == Phase::kStreaming) self->ClearDeadline();
                       done.Set(ec);
                       if (ec) self->Close();
                     });
  });
  beast::error_code ec = wait->Wait();
  if (ec) return core::New("mivo: write answer: " + ec.message());
  return {};
}

void Connection::Finish(Answer answer) {
  if (phase_ == Phase::kClosed) return;
  if (answer.abort) return Close();
  answer_ = std::move(answer);
  if (answer_.head.empty() && answer_.body.empty()) {
    if (!answer_.close) return ReadNext();
    return answer_.linger ? LingerClose() : Close();
  }
  phase_ = Phase::kWriting;
  SetDeadline(server_.opts.write_timeout);
  std::array<net::const_buffer, 2> bufs{net::buffer(answer_.head), net::buffer(answer_.body)};
  net::async_write(socket_, bufs, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (self->phase_ != Phase::kWriting) return;
    if (ec) return self->Close();
    Answer done = std::move(self->answer_);
    self->answer_ = Answer{};
    if (!done.close) return self->ReadNext();
    if (done.linger || self->buffer_.size() > 0) return self->LingerClose();
    self->Close();
  });
}

void Connection::LingerClose() {
  phase_ = Phase::kLingering;
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  SetDeadline(kLingerTime);
  linger_left_ = server_.opts.body_limit + 64 * 1024;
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

void Connection::Expire() {
  if (phase_ == Phase::kClosed) return;
  // Pending operations end with operation_aborted; their handlers see the closed phase.
  Close();
}

void Connection::CloseIfIdle() {
  if (phase_ == Phase::kIdle) Close();
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  ClearDeadline();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  auto keep = shared_from_this();  // the list holds a reference; keep this alive until return
  loop_.conns.erase(self_it);
  server_.ConnectionClosed();
}

}  // namespace mivo
