#include "internal/httpc/client.h"

#include <algorithm>
#include <charconv>

#include "internal/httpc/error_text_internal.h"
#include "internal/httpc/handle_pool_internal.h"
#include "internal/httpc/request_setup_internal.h"
#include "internal/httpc/transfer_internal.h"

namespace httpc {
namespace {

using Clock = core::Context::Clock;

// Room reserved up front for an announced body; more grows as it arrives.
constexpr size_t kMaxReserve = size_t{8} << 20;

// Collects the whole answer, bounded by `limit` bytes of body.
class BufferSink : public internal::Sink {
 public:
  BufferSink(const Request& req, size_t limit) : req_(req), limit_(limit) {}

  core::Error OnHeaders(int status, const Headers& headers) override {
    resp_.status = status;
    resp_.headers = headers;
    got_headers_ = true;
    if (auto len = headers.Get("Content-Length")) {
      size_t n = 0;
      auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
      if (ec == std::errc() && p == len->data() + len->size()) {
        resp_.body.reserve(std::min({n, limit_, kMaxReserve}));
      }
    }
    return {};
  }

  core::Error OnBody(std::string_view chunk) override {
    if (chunk.size() > limit_ - resp_.body.size()) {
      return internal::BodyTooLarge(req_.method, req_.url, limit_);
    }
    resp_.body.append(chunk);
    return {};
  }

  bool got_headers() const { return got_headers_; }
  Response& response() { return resp_; }

 private:
  const Request& req_;
  const size_t limit_;
  Response resp_;
  bool got_headers_ = false;
};

// Passes the answer to a StreamHandler.
class HandlerSink : public internal::Sink {
 public:
  explicit HandlerSink(const StreamHandler& h) : h_(h) {}
  core::Error OnHeaders(int status, const Headers& headers) override {
    return h_.on_headers ? h_.on_headers(status, headers) : core::Error();
  }
  core::Error OnBody(std::string_view chunk) override {
    return h_.on_body ? h_.on_body(chunk) : core::Error();
  }

 private:
  const StreamHandler& h_;
};

bool IsContextError(const core::Error& err) {
  return err == core::Canceled || err == core::DeadlineExceeded;
}

}  // namespace

struct Client::Impl {
  internal::Settings settings;
  internal::HandlePool pool;

  explicit Impl(Options opts)
      : settings{std::move(opts), internal::NoProxyList()}, pool(settings.opts.max_idle_handles) {}

  // The earlier of the context's deadline and now + the client's timeout.
  std::optional<Clock::time_point> DeadlineFor(const core::Context& ctx) const {
    std::optional<Clock::time_point> deadline = ctx.Deadline();
    if (settings.opts.timeout > std::chrono::nanoseconds::zero()) {
      auto own = Clock::now() + std::chrono::duration_cast<Clock::duration>(settings.opts.timeout);
      if (!deadline || own < *deadline) deadline = own;
    }
    return deadline;
  }
};

Client::Client(Options opts) {
  // The pool needs libcurl initialised; a failure is reported by every call instead.
  (void)internal::GlobalInit();
  impl_ = std::make_unique<Impl>(std::move(opts));
}

Client::Client(std::chrono::nanoseconds timeout) : Client(Options{.timeout = timeout}) {}

Client::~Client() = default;

const Options& Client::options() const { return impl_->settings.opts; }

core::Result<Response> Client::Do(const core::Context& ctx, const Request& req) const {
  size_t limit = std::max<size_t>(impl_->settings.opts.max_body_bytes, 1);
  BufferSink sink(req, limit);
  core::Error err = internal::Transfer(impl_->pool, impl_->settings, ctx, impl_->DeadlineFor(ctx),
                                       req, limit, sink);
  if (err.ok()) return std::move(sink.response());
  if (!sink.got_headers() || IsContextError(err) || err.Is(ErrBodyTooLarge)) {
    return core::Fail(std::move(err));
  }
  // Cut after the headers: the error carries what had arrived.
  std::string msg = err.Message();
  return core::Fail(core::Error::Typed(PartialAnswer{std::move(sink.response())}, std::move(msg),
                                       std::move(err)));
}

core::Result<Response> Client::Get(const core::Context& ctx, std::string url,
                                   Headers headers) const {
  return Do(ctx, Request{.method = "GET", .url = std::move(url), .headers = std::move(headers)});
}

core::Result<Response> Client::Post(const core::Context& ctx, std::string url, Headers headers,
                                    std::string body) const {
  return Do(ctx, Request{.method = "POST",
                         .url = std::move(url),
                         .headers = std::move(headers),
                         .body = std::move(body)});
}

core::Error Client::Stream(const core::Context& ctx, const Request& req,
                           const StreamHandler& handler) const {
  HandlerSink sink(handler);
  return internal::Transfer(impl_->pool, impl_->settings, ctx, impl_->DeadlineFor(ctx), req, 0,
                            sink);
}

Client& DefaultClient() {
  static Client* client = new Client(Options{});
  return *client;
}

}  // namespace httpc
