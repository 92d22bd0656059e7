#include <algorithm>
#include <chrono>
#include <utility>

#include "core/strings.h"
#include "internal/httpc/client.h"
#include "internal/mchain/call_internal.h"

namespace mchain::internal {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // "…", as core::ExcerptBytes appends

bool IsContextError(const core::Error& err) {
  return err == core::Canceled || err == core::DeadlineExceeded;
}

// A control byte (or DEL) anywhere in `s`.
bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto u = static_cast<unsigned char>(ch);
    return u < 0x20 || u == 0x7f;
  });
}

// The request, or the reason it cannot be built. The reason never quotes the token.
core::Result<httpc::Request> BuildRequest(const Client& c, std::string_view path,
                                          std::string body) {
  std::string_view base = c.APIURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  httpc::Request req;
  req.method = "POST";
  req.url = std::string(base) + std::string(path);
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
  return c.Timeout > std::chrono::nanoseconds::zero() ? c.Timeout
                                                      : std::chrono::nanoseconds(kDefaultTimeout);
}

// Sends the request and judges what came back.
core::Error Send(const Client& c, const core::Context& ctx, std::string_view op,
                 const httpc::Request& req, const AnswerJudge& judge, int* status) {
  core::Result<httpc::Response> res =
      httpc::DoWithTimeout(ctx, c.HTTPClient.get(), req, EffectiveTimeout(c));

  const httpc::Response* answer = res ? &*res : nullptr;
  if (!res) {
    const core::Error& err = res.error();
    if (IsContextError(err)) return err;
    // Cut after its headers: what arrived is judged like any other answer.
    const httpc::PartialAnswer* partial = err.As<httpc::PartialAnswer>();
    if (partial == nullptr) {
      return NewMPCError(std::string(op), 0, Redact(err.Message(), c.Token), err);
    }
    answer = &partial->response;
  }
  *status = answer->status;
  if (answer->status < 200 || answer->status > 299) {
    std::string msg = "HTTP " + std::to_string(answer->status) + ": " +
                      Quotable(c, answer->body, kStatusBodyExcerpt);
    return NewMPCError(std::string(op), answer->status, std::move(msg));
  }
  return judge(Answer{answer->status, answer->body});
}

}  // namespace

std::string Redact(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  const size_t min_run = std::min(secret.size(), kMinSecretFragment);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // The longest run starting at text[i] that also occurs somewhere in the secret.
    size_t longest = 0;
    for (size_t j = 0; j < secret.size(); ++j) {
      size_t n = 0;
      while (i + n < text.size() && j + n < secret.size() && text[i + n] == secret[j + n]) ++n;
      longest = std::max(longest, n);
    }
    if (longest >= min_run) {
      out += kRedacted;
      i += longest;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::string Quotable(const Client& c, std::string_view text, size_t n) {
  // Redact before cutting: a cut inside the secret would leave a fragment too short to be
  // recognised as the secret's. Only the bytes that can reach the excerpt are looked at (a run
  // that starts in the first n bytes ends within n + |secret|), so the cost stays bounded.
  const size_t window = n + c.Token.size();
  std::string out = core::ExcerptBytes(Redact(text.substr(0, window), c.Token), n);
  if (text.size() > window && !out.ends_with(kEllipsis)) out += kEllipsis;
  return out;
}

core::Error Exchange(const Client& c, const core::Context& ctx, std::string_view op,
                     std::string_view path, std::string body, const AnswerJudge& judge) {
  core::Result<httpc::Request> req = BuildRequest(c, path, std::move(body));
  if (!req) {
    return core::Wrap(req.error(), "mchain: build " + std::string(op) + " request: ");
  }
  const auto started = std::chrono::steady_clock::now();
  int status = 0;
  core::Error err = Send(c, ctx, op, *req, judge, &status);
  c.Log.Debug("mpc call", "op", op, "path", path, "status", status, "elapsed",
              std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - started),
              "err", err);
  return err;
}

core::Error DecodeFailure(const Client& c, std::string_view op, int status,
                          const core::Error& cause, std::string_view body) {
  std::string msg = "decode response: " + Quotable(c, cause.Message(), kServiceTextExcerpt) +
                    " (body=" + Quotable(c, body, kDecodeBodyExcerpt) + ")";
  return NewMPCError(std::string(op), status, std::move(msg));
}

}  // namespace mchain::internal
