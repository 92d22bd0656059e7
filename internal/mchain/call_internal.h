#pragma once
// The one HTTP exchange behind keygen and sign: building the request, sending it under the
// client's timeout, and judging the transport outcome and the status. Private to mchain.
//
// Thread safety: pure functions over their arguments.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "internal/mchain/client.h"

namespace mchain::internal {

// Longest body excerpt in a non-2xx error and in a decode error.
inline constexpr size_t kStatusBodyExcerpt = 256;
inline constexpr size_t kDecodeBodyExcerpt = 200;

// A 2xx answer of the signing service.
struct Answer {
  int status = 0;
  std::string body;
};

// POSTs `body` to the client's APIURL (trailing "/" removed) + `path`. Returns the answer when
// its status is 2xx. Errors: "mchain: build <op> request: …" for a request that cannot be built;
// core::Canceled / core::DeadlineExceeded unwrapped; MPCError{op, 0, transport text} when no
// answer arrived; MPCError{op, status, "HTTP <status>: <body excerpt>"} for other statuses. An
// answer cut short after its headers is judged by what arrived of it.
// REQUIRES: c.APIURL is non-empty.
core::Result<Answer> PostJSON(const Client& c, const core::Context& ctx, std::string_view op,
                              std::string_view path, std::string body);

// MPCError{op, status, "decode response: <cause> (body=<excerpt>)"}.
core::Error DecodeFailure(const Client& c, std::string_view op, int status,
                          const core::Error& cause, std::string_view body);

// The first `n` bytes of `s` followed by "…" when `s` is longer than `n`.
std::string Excerpt(std::string_view s, size_t n);

// `text` with every occurrence of `secret` replaced by "[REDACTED]" (unchanged for an empty
// secret).
std::string Redact(std::string_view text, std::string_view secret);

}  // namespace mchain::internal
