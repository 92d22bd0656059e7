#pragma once
// The texts of the client's errors, in one place (private to httpc).
//
// Thread safety: pure functions.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace httpc::internal {

// The method as the error texts show it: first letter upper case, the rest lower ("Post").
// An empty method is "Get".
std::string OpName(std::string_view method);

// The URL with the password of its user information, if any, replaced by "xxxxx".
std::string RedactURL(std::string_view url);

// `<Op> "<url>": <cause>`.
core::Error TransportError(std::string_view method, std::string_view url, std::string_view cause);

// `<Op> "<url>": httpc: answer body exceeds <limit> bytes`, wrapping ErrBodyTooLarge.
core::Error BodyTooLarge(std::string_view method, std::string_view url, size_t limit);

}  // namespace httpc::internal
