/*
 * Guards administrative routes with one operator bearer token. LoadOperatorAuth takes the token
 * from a flag or a file at startup and keeps only its SHA-256 digest; with neither set, the result
 * has no digest and refuses every request. RequireOperator wraps a route's handler and runs it
 * only when Check accepts the Authorization header.
 */
#include "service/api/operator_auth.h"

#include <cryptopp/misc.h>

#include <utility>

#include "core/file.h"
#include "core/sha256.h"
#include "core/strings.h"
#include "mivo/ctx.h"
#include "service/api/error_answer.h"

namespace bridge {
namespace {

constexpr std::string_view kBearer = "Bearer";

// Covers the space, everything below it and DEL. The parameter is unsigned so that bytes from 0x80
// up are not taken as negative and refused.
bool blankOrControl(unsigned char ch) { return ch <= 0x20 || ch == 0x7F; }

// The token of "Bearer <token>" (scheme in any case, one or more spaces); nullopt otherwise.
std::optional<std::string_view> bearerToken(std::string_view header) {
  // The header must be longer than the scheme, so rest below has at least one byte and front() is
  // valid. "Bearer" alone gives nullopt.
  if (header.size() <= kBearer.size() ||
      !core::EqualFold(header.substr(0, kBearer.size()), kBearer)) {
    return std::nullopt;
  }
  std::string_view rest = header.substr(kBearer.size());
  if (rest.front() != ' ') return std::nullopt;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return rest;
}

// Removes one line ending as editors add it: "abc\r\n" becomes "abc". With "abc\n\n" one line feed
// stays, and FromToken then refuses the token.
std::string_view withoutOneLineFeed(std::string_view text) {
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
  }
  return text;
}

}  // namespace

core::Result<OperatorAuth> OperatorAuth::FromToken(std::string_view token) {
  if (token.empty()) return core::Fail(core::New("admin token is empty"));
  for (unsigned char ch : token) {
    if (blankOrControl(ch)) {
      return core::Fail(core::New("admin token must not contain blanks or control characters"));
    }
  }
  OperatorAuth a;
  a.digest_ = core::Sha256(token);
  return a;
}

OperatorAuth::Verdict OperatorAuth::Check(std::string_view authorization) const {
  // A default-constructed object has no digest and must never accept a token, so this comes before
  // the header is read.
  if (!digest_) return Verdict::kNotConfigured;
  std::optional<std::string_view> token = bearerToken(authorization);
  if (!token) return Verdict::kMissing;
  const Digest presented = core::Sha256(*token);
  // Both digests have the same length whatever the token's, and the comparison reads every byte.
  if (!CryptoPP::VerifyBufsEqual(presented.data(), digest_->data(), presented.size())) {
    return Verdict::kWrong;
  }
  return Verdict::kAccepted;
}

core::Result<OperatorAuth> LoadOperatorAuth(std::string_view token, const std::string& token_file) {
  if (!token.empty() && !token_file.empty()) {
    return core::Fail(core::New("set only one of --admin-token and --admin-token-file"));
  }
  if (!token_file.empty()) {
    core::Result<std::string> bytes = core::ReadFile(token_file, kMaxAdminTokenFileBytes);
    if (!bytes) return core::Fail(core::Wrap(bytes.error(), "admin token file: "));
    // FromToken keeps a digest and no view of the text, so the buffer can be wiped right after,
    // before either return.
    core::Result<OperatorAuth> a = OperatorAuth::FromToken(withoutOneLineFeed(*bytes));
    // The file's bytes are a secret: clear the copy before it is freed.
    CryptoPP::SecureWipeBuffer(reinterpret_cast<uint8_t*>(bytes->data()), bytes->size());
    if (!a) {
      return core::Fail(
          core::Wrap(a.error(), "admin token file " + core::Quote(token_file) + ": "));
    }
    return a;
  }
  if (!token.empty()) {
    core::Result<OperatorAuth> a = OperatorAuth::FromToken(token);
    if (!a) return core::Fail(core::Wrap(a.error(), "--admin-token: "));
    return a;
  }
  return OperatorAuth();
}

mivo::Handler RequireOperator(const OperatorAuth& auth, mivo::Handler next) {
  // The handler holds auth by reference, so that object must outlive every route wrapped with it;
  // next is moved in and owned.
  return [&auth, next = std::move(next)](mivo::Ctx& c) -> core::Error {
    std::string_view detail;
    switch (auth.Check(c.Header("Authorization"))) {
      case OperatorAuth::Verdict::kAccepted:
        return next(c);
      case OperatorAuth::Verdict::kNotConfigured:
        detail = "administrative routes are disabled: no operator credential is configured";
        break;
      case OperatorAuth::Verdict::kMissing:
        detail = "an operator bearer token is required";
        break;
      case OperatorAuth::Verdict::kWrong:
        detail = "the operator bearer token is not valid";
        break;
    }
    // The log gets the path and the reason, never the header's value.
    c.Log().Warn("administrative request refused", "path", c.Path(), "reason", detail);
    c.SetHeader("WWW-Authenticate", kBearer);
    return writeErrorAnswer(c, errorAnswer{401, apiError{"unauthorized", std::string(detail)}});
  };
}

}  // namespace bridge
