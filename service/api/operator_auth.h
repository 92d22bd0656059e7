#pragma once
// The operator credential of the administrative routes: one bearer token, configured at start-up
// (--admin-token / BRIDGE_ADMIN_TOKEN, or better --admin-token-file / BRIDGE_ADMIN_TOKEN_FILE),
// presented by the operator as "Authorization: Bearer <token>".
//
// Only the SHA-256 digest of the token is kept (this object holds no copy of the token); a
// presented token is hashed and the two equal-length digests are compared in constant time, so
// the comparison's timing tells nothing about the token. Without a configured token every
// request is refused. The token never appears in logs, answers or error texts.
//
// Invariants: a configured OperatorAuth holds the digest of a non-empty token without blanks or
// control characters (such a token could not be sent in a header); a default-constructed one is
// not configured.
//
// Thread safety: immutable after construction; Check may be called from any number of threads.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "mivo/handler.h"

namespace bridge {

// The most bytes read from a token file (a token is a short line; anything longer is a mistake).
inline constexpr size_t kMaxAdminTokenFileBytes = 4096;

class OperatorAuth {
 public:
  // The outcome of checking a request's Authorization header.
  enum class Verdict {
    kAccepted,
    kNotConfigured,  // no token configured: everything is refused
    kMissing,        // no Authorization header, or not of the Bearer scheme
    kWrong,          // a bearer token that is not the configured one
  };

  // Not configured: every Check answers kNotConfigured.
  OperatorAuth() = default;

  // A credential for `token`. Errors (naming no part of the token): an empty token, or one with
  // blanks or control characters.
  static core::Result<OperatorAuth> FromToken(std::string_view token);

  bool configured() const { return digest_.has_value(); }

  // Checks the value of a request's Authorization header ("" when absent): the scheme "Bearer"
  // in any letter case, one or more spaces, then the token.
  Verdict Check(std::string_view authorization) const;

 private:
  using Digest = std::array<uint8_t, 32>;
  std::optional<Digest> digest_;
};

// The credential from the two options: `token` (the option's text) or the file at `token_file`
// (its content without one trailing line feed, "\r\n" counting as one); neither set: not
// configured. Errors: both set; the file cannot be read (core::ReadFile's text, bounded by
// kMaxAdminTokenFileBytes); the token is empty or malformed (see FromToken). The texts name the
// option or the file, never the token.
core::Result<OperatorAuth> LoadOperatorAuth(std::string_view token, const std::string& token_file);

// A handler that runs `next` only for a request whose credential `auth` accepts. Any other
// request is answered 401 {"error": "unauthorized", "detail": why} with "WWW-Authenticate:
// Bearer", is logged (path and reason, never the header) and reaches nothing else.
// REQUIRES: `auth` outlives the returned handler.
mivo::Handler RequireOperator(const OperatorAuth& auth, mivo::Handler next);

}  // namespace bridge
