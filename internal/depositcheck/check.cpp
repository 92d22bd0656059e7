// Client::Check: endpoint choice and dispatch by address family.
#include "core/strings.h"
#include "internal/chains/address_type.h"
#include "internal/depositcheck/checks_internal.h"

namespace depositcheck {
namespace {

// The table is built on first use, which C++ makes safe between threads, and is never destroyed,
// so views into it stay valid even during program exit.
const std::map<std::string, std::string>& BuiltInEndpoints() {
  static const auto* table = new std::map<std::string, std::string>(DefaultEndpoints());
  return *table;
}

// The override when present and non-empty, else the built-in entry; empty when neither exists.
std::string_view Endpoint(const Client& c, const std::string& network) {
  // An override set to an empty string does not disable a network; the lookup falls through to the
  // built-in entry. The returned view points into one of the two maps.
  if (auto it = c.RPCURLOverrides.find(network); it != c.RPCURLOverrides.end()) {
    if (!it->second.empty()) return it->second;
  }
  const auto& table = BuiltInEndpoints();
  if (auto it = table.find(network); it != table.end()) return it->second;
  return {};
}

// "depositcheck: unsupported network: <detail>", wrapping ErrUnsupportedNetwork.
core::Error Unsupported(std::string_view detail) {
  return core::Error::Wrapping(ErrUnsupportedNetwork.Message() + ": " + std::string(detail),
                               ErrUnsupportedNetwork);
}

}  // namespace

core::Result<bool> Client::Check(const core::Context& ctx, const CheckParams& p) const {
  const std::string url(Endpoint(*this, p.NetworkInternalName));
  // This runs before the family is looked at, so a network without an endpoint gets this error
  // whatever its family.
  if (url.empty()) return core::Fail(Unsupported(p.NetworkInternalName));
  const chains::AddressType family = chains::AddressTypeFor(p.NetworkInternalName);
  if (family == chains::kAddressTypeETH) return internal::CheckEVM(*this, ctx, url, p);
  if (family == chains::kAddressTypeBTC) return internal::CheckBitcoin(*this, ctx, url, p);
  if (family == chains::kAddressTypeSOL) return internal::CheckSolana(*this, ctx, url, p);
  if (family == chains::kAddressTypeTON) return internal::CheckTON(*this, ctx, url, p);
  if (family == chains::kAddressTypeXRP) {
    return core::Fail(Unsupported("xrp deposit check not implemented"));
  }
  if (family == chains::kAddressTypeDOT) return core::Fail(ErrSubstrateNotImplemented);
  return core::Fail(
      Unsupported("address type " + core::Quote(family) + " has no deposit-check impl"));
}

namespace internal {

// Strips all trailing slashes, "/api//" to "/api", so callers can append "/address/" without
// doubling one. The result is a view into the caller's text.
std::string_view TrimTrailingSlash(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

// Works byte by byte, so UTF-8 text is escaped as its single bytes. The dot is escaped too: "../x"
// becomes "%2E%2E%2Fx" and cannot climb the URL path.
std::string EscapeComponent(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned: with a signed char, a byte from 0x80 up would give a negative
  // index into kHex.
  for (unsigned char ch : s) {
    const bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '~';
    if (keep) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      // High digit first: '/' is 0x2F, so 2 and then 15 give "%2F".
      out += kHex[ch >> 4];
      out += kHex[ch & 0x0F];
    }
  }
  return out;
}

}  // namespace internal
}  // namespace depositcheck
