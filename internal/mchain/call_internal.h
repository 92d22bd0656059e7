#pragma once
// The one HTTP exchange behind keygen and sign: building the request, sending it under the
// client's timeout, judging the transport outcome and the status, handing a 2xx answer to the
// operation's own decoder, and logging the outcome. Private to mchain.
//
// Thread safety: pure functions over their arguments.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "internal/mchain/client.h"

namespace mchain::internal {

// Longest excerpt of a service text (body, "error", "result_type") quoted in an error.
inline constexpr size_t kStatusBodyExcerpt = 256;
inline constexpr size_t kDecodeBodyExcerpt = 200;
inline constexpr size_t kServiceTextExcerpt = 256;

// Redact() removes every run of at least this many bytes that also occurs in the secret (the
// whole secret when it is shorter).
inline constexpr size_t kMinSecretFragment = 6;

// A 2xx answer of the signing service.
struct Answer {
  int status = 0;
  std::string body;
};

// Turns a 2xx answer into the operation's result (kept by the callback); null on success.
using AnswerJudge = std::function<core::Error(const Answer&)>;

// POSTs `body` to the client's APIURL (trailing "/" removed) + `path` and hands a 2xx answer to
// `judge`. Errors: "mchain: build <op> request: …" for a request that cannot be built;
// core::Canceled / core::DeadlineExceeded unwrapped; MPCError{op, 0, transport text} (wrapping
// the transport error) when no answer arrived; MPCError{op, status, "HTTP <status>: <body
// excerpt>"} for other statuses; else judge's error. An answer cut short after its headers is
// judged by what arrived of it. Logs one debug line with the outcome.
// REQUIRES: c.APIURL is non-empty.
core::Error Exchange(const Client& c, const core::Context& ctx, std::string_view op,
                     std::string_view path, std::string body, const AnswerJudge& judge);

// MPCError{op, status, "decode response: <cause> (body=<excerpt>)"}.
core::Error DecodeFailure(const Client& c, std::string_view op, int status,
                          const core::Error& cause, std::string_view body);

// An excerpt of a text the service sent, fit to quote in an error: the text with the client's
// token redacted, then cut by core::ExcerptBytes (the first `n` bytes, then "…" when longer).
// Redacting first means a token the cut would split leaves no fragment of itself. Only the first
// n + |token| bytes of `text` are redacted (all that can reach the excerpt); "…" is appended when
// `text` is longer than that.
std::string Quotable(const Client& c, std::string_view text, size_t n);

// `text` with every run that also occurs in `secret` and is at least kMinSecretFragment bytes
// long (or is the whole secret) replaced by "[REDACTED]"; unchanged for an empty secret.
// Cost O(|text| · |secret| · run length): use on bounded texts.
std::string Redact(std::string_view text, std::string_view secret);

}  // namespace mchain::internal
