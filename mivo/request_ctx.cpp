/*
 * Carries one request through the handler chain while its answer is built. Each call to Next runs
 * one step, first the middleware in order, then a matching route, and ends in a 405 or 404 error
 * when nothing is left. The answer is buffered until Flush finds a sink; from then on Write passes
 * its bytes to that sink and Send is refused.
 */
#include "mivo/request_ctx.h"

#include "core/hex.h"
#include "mivo/app.h"
#include "mivo/ctx.h"
#include "mivo/errors.h"

namespace mivo {
namespace {

const core::Error kStreamStarted = core::New("mivo: the answer is already being streamed");

}  // namespace

// Malformed escapes are kept as they stand instead of failing: "a+b%21%zz" gives "a b!%zz".
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && core::HexDigitValue(s[i + 1]) >= 0 &&
               core::HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(core::HexDigitValue(s[i + 1]) * 16 + core::HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

RequestCtx::RequestCtx(App* app, Request request) : app_(app), req_(std::move(request)) {
  res_.headers.Reserve(6);  // an answer's usual few (type, request id, caching, ...) at once
}

size_t RequestCtx::MaxBodyFields() const {
  return app_ != nullptr ? app_->config().MaxBodyFields : kDefaultMaxBodyFields;
}

std::string RequestCtx::RemoteIP() const {
  std::string_view a = req_.remote_addr;
  // Cutting at the last colon keeps those inside an IPv6 address: "[::1]:80" gives "[::1]".
  size_t colon = a.rfind(':');
  return std::string(colon == std::string_view::npos ? a : a.substr(0, colon));
}

std::string_view RequestCtx::Params(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::string RequestCtx::Query(std::string_view name) const {
  std::string_view q = req_.raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // Keys are compared decoded and the first match wins: "a=1&a=2" gives "1" for "a". A key
    // without "=" gives the same empty result as an absent one.
    if (QueryUnescape(key) != name) continue;
    return eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
  }
  return {};
}

core::Error RequestCtx::Send(int status, std::string_view content_type, std::string body) {
  if (streaming_) return kStreamStarted;
  res_.status = status;
  if (!content_type.empty()) res_.headers.Set("Content-Type", content_type);
  res_.body = std::move(body);
  return {};
}

core::Error RequestCtx::Write(std::string_view bytes) {
  if (streaming_) return sink_->Chunk(bytes);
  res_.body.append(bytes);
  return {};
}

core::Error RequestCtx::Flush() {
  if (streaming_ || sink_ == nullptr) return {};
  streaming_ = true;
  core::Error err = sink_->Begin(*this);
  // Begin can still read the body buffered so far, so it is cleared only afterwards.
  res_.body.clear();
  return err;
}

core::Error RequestCtx::Next() {
  if (app_ == nullptr) return NewFrameworkError(500, "mivo: no application");
  const RouteTable& table = app_->Routes();
  const auto& middleware = table.Middleware();
  if (middleware_pos_ < middleware.size()) {
    // The position moves on before the call because the handler may call Next itself; otherwise it
    // would run again.
    const Handler& h = middleware[middleware_pos_++];
    Ctx c(*this, *app_);
    return h(c);
  }
  if (const Route* r = table.NextMatch(route_pos_, req_.method, req_.path, params_)) {
    Ctx c(*this, *app_);
    return r->handler(c);
  }
  if (table.PathMatchesOtherMethod(req_.method, req_.path)) return NewFrameworkError(405);
  return NewFrameworkError(404, "Cannot " + req_.method + " " + req_.path);
}

}  // namespace mivo
