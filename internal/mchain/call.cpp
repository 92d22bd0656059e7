#include <chrono>
#include <utility>

#include "core/strings.h"
#include "internal/httpc/client.h"
#include "internal/mchain/call_internal.h"

namespace mchain::internal {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

bool IsContextError(const core::Error& err) {
  return err == core::Canceled || err == core::DeadlineExceeded;
}

// A control byte (or DEL) anywhere in `s`.
bool HasControlByte(std::string_view s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f) return true;
  }
  return false;
}

std::string TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The request, or the reason it cannot be built. The reason never quotes the token.
core::Result<httpc::Request> BuildRequest(const Client& c, std::string_view path,
                                          std::string body) {
  httpc::Request req;
  req.method = "POST";
  req.url = TrimTrailingSlashes(c.APIURL);
  req.url += path;
  if (HasControlByte(req.url) || req.url.find(' ') != std::string::npos) {
    return core::Fail(core::New("invalid control character or space in APIURL"));
  }
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Accept", "application/json");
  if (!c.Token.empty()) {
    if (HasControlByte(c.Token)) {
      return core::Fail(core::New("the bearer token holds a control character"));
    }
    req.headers.Add("Authorization", "Bearer " + c.Token);
  }
  req.body = std::move(body);
  return req;
}

std::chrono::nanoseconds EffectiveTimeout(const Client& c) {
  return c.Timeout > std::chrono::nanoseconds::zero()
             ? c.Timeout
             : std::chrono::nanoseconds(kDefaultTimeout);
}

// A 2xx answer, or the MPCError of any other status.
core::Result<Answer> Judge(const Client& c, std::string_view op, httpc::Response res) {
  if (res.status < 200 || res.status > 299) {
    std::string msg = "HTTP " + std::to_string(res.status) + ": " +
                      Excerpt(Redact(res.body, c.Token), kStatusBodyExcerpt);
    return core::Fail(NewMPCError(std::string(op), res.status, std::move(msg)));
  }
  return Answer{res.status, std::move(res.body)};
}

}  // namespace

std::string Excerpt(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += "…";
  return out;
}

std::string Redact(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit = text.find(secret); hit != std::string_view::npos;
       hit = text.find(secret, pos)) {
    out += text.substr(pos, hit - pos);
    out += kRedacted;
    pos = hit + secret.size();
  }
  out += text.substr(pos);
  return out;
}

core::Result<Answer> PostJSON(const Client& c, const core::Context& ctx, std::string_view op,
                              std::string_view path, std::string body) {
  core::Result<httpc::Request> req = BuildRequest(c, path, std::move(body));
  if (!req) {
    return core::Fail(
        core::Wrap(req.error(), "mchain: build " + std::string(op) + " request: "));
  }

  const auto started = std::chrono::steady_clock::now();
  auto [call_ctx, cancel] = core::WithTimeout(ctx, EffectiveTimeout(c));
  const httpc::Client& http = c.HTTPClient ? *c.HTTPClient : httpc::DefaultClient();
  core::Result<httpc::Response> res = http.Do(call_ctx, *req);
  cancel();

  int status = 0;
  core::Result<Answer> out = [&]() -> core::Result<Answer> {
    if (res) {
      status = res->status;
      return Judge(c, op, std::move(*res));
    }
    const core::Error& err = res.error();
    if (IsContextError(err)) return core::Fail(err);
    // The answer was cut after its headers: judge what arrived, like any other answer.
    if (const httpc::PartialAnswer* partial = err.As<httpc::PartialAnswer>()) {
      status = partial->response.status;
      return Judge(c, op, partial->response);
    }
    return core::Fail(NewMPCError(std::string(op), 0, Redact(err.Message(), c.Token)));
  }();

  const auto elapsed = std::chrono::steady_clock::now() - started;
  c.Log.Debug("mpc call", "op", op, "path", path, "status", status, "elapsed",
              std::chrono::duration_cast<std::chrono::microseconds>(elapsed), "err",
              out ? core::Error() : out.error());
  return out;
}

core::Error DecodeFailure(const Client& c, std::string_view op, int status,
                          const core::Error& cause, std::string_view body) {
  std::string msg = "decode response: " + Redact(cause.Message(), c.Token) + " (body=" +
                    Excerpt(Redact(body, c.Token), kDecodeBodyExcerpt) + ")";
  return NewMPCError(std::string(op), status, std::move(msg));
}

}  // namespace mchain::internal
