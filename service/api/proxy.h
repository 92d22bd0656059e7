#pragma once
// The legacy backend reverse proxy: the paths "/v1/bridge/rate", "/v1/bridge/settings" and
// "/v1/bridge/explorer/*" (every method) are forwarded to an older backend service when its URL
// is configured, and answered 503 "backend_unavailable" when it is not.
//
// Forwarding rules:
// - the outbound URL is the backend's scheme and host (with port) followed by the incoming path
//   without a leading "/v1/bridge" (ASCII case ignored; an empty rest becomes "/") and the
//   incoming query unchanged; a path in the backend URL, and any user info in it, is not used.
//   Only the backend URL chooses the host: a request path that is not an origin-form path (an
//   absolute URL, CR/LF, control bytes, spaces, non-ASCII bytes, "#") is refused with 400;
// - the path's dot segments ("." and "..", a dot also written "%2e") are resolved first, and a
//   path that then no longer lies under "/v1/bridge/rate", "/v1/bridge/settings" or
//   "/v1/bridge/explorer/" (ASCII case ignored, a trailing "/" allowed), or that carries "\\",
//   "%2f" or "%5c", is refused with 400; the backend gets the resolved path (without the
//   prefix), so nothing on the way can resolve it differently;
// - the method, the body and the request headers are forwarded, except hop-by-hop fields
//   (Connection, Keep-Alive, Proxy-*, TE, Trailer, Transfer-Encoding, Upgrade and every field the
//   Connection header names); Host is the backend's host; the peer's IP is appended to
//   "X-Forwarded-For" (after the earlier values, joined with ", ");
// - the backend's status and headers (hop-by-hop fields removed the same way) are passed back and
//   the body is streamed to the client as it arrives;
// - a backend that cannot be reached, or fails before its answer's head arrived, makes the answer
//   502 with an empty body; one that fails after the head went out cuts the client's answer short
//   (the connection is closed without ending the body), so a truncated answer never looks whole.
//
// Thread safety: a LegacyProxy is immutable after construction and shared by all request
// threads; it keeps no per-request state. Outbound connections are reused through its client.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/httpc/client.h"
#include "mivo/handler.h"
#include "mivo/limit.h"
#include "mivo/message.h"
#include "service/api/dot_segments.h"  // RemoveDotSegments, used by the proxy

namespace mivo {
class App;
class Ctx;
}  // namespace mivo

namespace bridge {

// The detail of the 503 answer of the proxied paths without a backend.
inline constexpr std::string_view kBackendUnavailableDetail =
    "set BRIDGE_BACKEND_URL to enable swap/quote/explorer routes (legacy path; replaced in Phase "
    "4.2 by native b-chain RPC)";

// The part of the backend URL that is used. Invariant: scheme is "http" or "https"; host is a
// non-empty host name or bracketed IPv6 literal, optionally followed by ":port".
struct BackendTarget {
  std::string scheme;
  std::string host;
};

// Parses the backend URL: an absolute "http" or "https" URL with a host (the scheme's letter case
// is ignored). Anything else fails with "legacy_proxy: ..." text.
core::Result<BackendTarget> ParseBackendURL(std::string_view url);

// True for the hop-by-hop fields that every hop removes (not counting the ones a Connection
// header names).
bool IsHopByHopHeader(std::string_view name);

// The outbound request for `in`: URL, method, headers and body rewritten as described above.
// `peer_ip` is the client's address ("" when unknown: "X-Forwarded-For" is then left as sent).
// Fails ("legacy_proxy: ...") for a path or query that is not origin-form.
core::Result<httpc::Request> BackendRequest(const BackendTarget& target, const mivo::Request& in,
                                            std::string_view peer_ip);

// Copies the backend answer's header fields into `out` without the hop-by-hop ones. For each name
// the backend sent, fields of that name already in `out` are replaced by the backend's.
void CopyAnswerHeaders(const httpc::Headers& from, mivo::Headers& out);

class LegacyProxy {
 public:
  // REQUIRES: `target` satisfies BackendTarget's invariant. A null client means a client of the
  // proxy's own (no User-Agent of its own, no timeout: answers may stream for long).
  LegacyProxy(BackendTarget target, std::shared_ptr<const httpc::Client> client = nullptr);

  // Forwards the request of `c` and writes the backend's answer (or 400/502) to it. Returns an
  // error only when the 400 answer cannot be written.
  core::Error Serve(mivo::Ctx& c) const;

  const BackendTarget& target() const { return target_; }

 private:
  const BackendTarget target_;
  const std::shared_ptr<const httpc::Client> client_;
};

// The proxy for `backend_url`; null (and nothing logged) when the URL is empty or does not parse.
std::shared_ptr<const LegacyProxy> NewLegacyProxy(
    std::string_view backend_url, std::shared_ptr<const httpc::Client> client = nullptr);

// The handler of the proxied paths: `proxy`'s forwarding, or the 503 answer when it is null.
mivo::Handler LegacyProxyHandler(std::shared_ptr<const LegacyProxy> proxy);

// Registers every method on "/v1/bridge/rate", "/v1/bridge/settings" and "/v1/bridge/explorer/*",
// in this order, served by LegacyProxyHandler(proxy), all in `group` when it is given (the bound
// on requests waiting on the backend, upstream_limit.h). REQUIRES: `app` is not serving.
void RegisterLegacyProxyRoutes(mivo::App& app, std::shared_ptr<const LegacyProxy> proxy,
                               std::shared_ptr<mivo::ConcurrencyLimit> group = nullptr);

}  // namespace bridge
