/*
 * Formats the fields of an MPCError into one text and packs both, with an optional cause, into a
 * typed core::Error.
 */
#include "internal/mchain/errors.h"

#include <utility>

namespace mchain {

std::string MPCError::Text() const {
  std::string text = "mchain: " + Op;
  if (HTTPStatus != 0) text += " HTTP " + std::to_string(HTTPStatus);
  text += ": ";
  text += Message;
  return text;
}

core::Error NewMPCError(std::string op, int http_status, std::string message, core::Error cause) {
  MPCError e{std::move(op), http_status, std::move(message)};
  // Must be built before `e` is moved from, since its strings are unspecified afterwards.
  std::string text = e.Text();
  return core::Error::Typed(std::move(e), std::move(text), std::move(cause));
}

}  // namespace mchain
