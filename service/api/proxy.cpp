/*
 * Rewrites an incoming request for the backend and passes the answer back while it is still
 * arriving. Serve drives the path: BackendRequest checks the target, resolves the path and filters
 * the headers, then the client's Stream call hands the backend's head to CopyAnswerHeaders and its
 * body pieces to the response. Both directions filter headers through ConnectionTokens and
 * Dropped. The backend URL is parsed once, in NewLegacyProxy; a null result there turns into the
 * 503 answer in LegacyProxyHandler.
 */
#include "service/api/proxy.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/strings.h"
#include "mivo/app.h"
#include "mivo/ctx.h"
#include "mivo/request_ctx.h"
#include "service/api/error_answer.h"

namespace bridge {
namespace {

// BackendPath cuts this many characters off a resolved path, so the paths accepted there must all
// begin with it: "/v1/bridge/rate" becomes "/rate".
constexpr std::string_view kLegacyPrefix = "/v1/bridge";

core::Error ProxyError(std::string_view what) {
  return core::New("legacy_proxy: " + std::string(what));
}

bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Letters, digits and the characters a registered host name (or a percent escape in one) uses.
bool IsHostNameChar(unsigned char c) {
  return IsAlpha(c) || IsDigit(c) ||
         std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Five digits at most keep the value below 100000, so n cannot overflow and the range test
// decides: "65535" passes, "99999" does not. The parse must also end at the last character, which
// refuses "8o", where it stops after the 8.
bool IsPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  uint32_t n = 0;
  auto r = std::from_chars(p.data(), p.data() + p.size(), n);
  return r.ec == std::errc() && r.ptr == p.data() + p.size() && n <= 65535;
}

// Checks "host[:port]" or "[v6]:port"; the host part must be non-empty.
bool IsHostPort(std::string_view hp) {
  std::string_view port;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    // In "[::1]:9000" the bracket closes at index 4 and the literal is the three characters before
    // it. A close at index 1 means "[]", an empty host.
    if (close == std::string_view::npos || close < 2) return false;
    for (unsigned char c : hp.substr(1, close - 1)) {
      if (!(IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
            c == '.')) {
        return false;
      }
    }
    std::string_view rest = hp.substr(close + 1);
    // The port is optional after a literal too, so "[::1]" is complete here.
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
  } else {
    // Splitting at the first colon leaves further colons in the port, where IsPort refuses them.
    // An IPv6 address without brackets therefore fails: "fe80::1" would have the port ":1".
    size_t colon = hp.find(':');
    std::string_view name = hp.substr(0, colon);
    if (name.empty()) return false;
    for (unsigned char c : name) {
      if (!IsHostNameChar(c)) return false;
    }
    if (colon == std::string_view::npos) return true;
    // For "host:" the port is empty, and IsPort refuses it.
    port = hp.substr(colon + 1);
  }
  return IsPort(port);
}

// An origin-form path or query may carry printable ASCII only, and no fragment mark.
bool IsSafeTargetPart(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '#') return false;
  }
  return true;
}

// The lowercased field names listed in every Connection field of `values`.
std::vector<std::string> ConnectionTokens(const std::vector<std::string_view>& values) {
  std::vector<std::string> out;
  for (std::string_view v : values) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view token = core::TrimSpace(v.substr(0, comma));
      if (!token.empty()) out.push_back(core::ToLower(token));
      // Leaving here is what ends the loop: npos + 1 wraps to 0, so going on would remove nothing
      // and read the same token again.
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

// `named` must come from the Connection fields of the same message as `name`; request and answer
// each build their own list.
bool Dropped(std::string_view name, const std::vector<std::string>& named) {
  if (IsHopByHopHeader(name)) return true;
  for (const std::string& n : named) {
    if (core::EqualFold(name, n)) return true;
  }
  return false;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && core::EqualFold(s.substr(0, prefix.size()), prefix);
}

// The path the backend sees, or null for a path that does not lie under a proxied prefix once
// its dot segments are resolved (so a client cannot climb out of "explorer/*" with "..", in any
// spelling). Separators the backend might read as "/" ("\\", "%2f", "%5c") are refused too.
std::optional<std::string> BackendPath(std::string_view raw) {
  // This scan runs on the raw path, before dot segments are resolved, because "..%2f..%2fadmin"
  // counts as one ordinary segment there and would stay under the prefix.
  for (std::string_view bad : {"\\", "%2f", "%5c"}) {
    // Adding to i instead of subtracting from raw.size() avoids unsigned wraparound when the path
    // is shorter than the pattern.
    for (size_t i = 0; i + bad.size() <= raw.size(); ++i) {
      if (core::EqualFold(raw.substr(i, bad.size()), bad)) return std::nullopt;
    }
  }
  // Resolving has to come before the prefix test: "/v1/bridge/explorer/../../admin/keys" begins
  // with an accepted prefix but resolves to "/v1/admin/keys", which is refused.
  const std::string path = RemoveDotSegments(raw);
  // These are compared as whole paths, so "/v1/bridge/rates" is refused.
  static constexpr std::string_view kExact[] = {"/v1/bridge/rate", "/v1/bridge/rate/",
                                                "/v1/bridge/settings", "/v1/bridge/settings/",
                                                "/v1/bridge/explorer"};
  bool under = HasPrefixFold(path, "/v1/bridge/explorer/");
  for (std::string_view e : kExact) under = under || core::EqualFold(path, e);
  if (!under) return std::nullopt;
  // The comparisons ignore case but not length, so cutting by length also works for
  // "/V1/Bridge/settings/", which gives "/settings/". What remains begins with "/", so it cannot
  // extend the host it is appended to.
  return path.substr(kLegacyPrefix.size());
}

// The IP part of "ip:port" or "[v6]:port".
std::string PeerIP(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    return close == std::string_view::npos ? std::string() : std::string(addr.substr(1, close - 1));
  }
  size_t colon = addr.rfind(':');
  return std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
}

core::Error BackendUnavailable(mivo::Ctx& c) {
  return c.JSON(503, apiError{"backend_unavailable", std::string(kBackendUnavailableDetail)});
}

}  // namespace

core::Result<BackendTarget> ParseBackendURL(std::string_view url) {
  // The whole URL is checked, including the parts that are thrown away below.
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f)
      return core::Fail(ProxyError("URL contains a space or control byte"));
  }
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return core::Fail(ProxyError("URL has no scheme and host"));
  }
  std::string scheme = core::ToLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    return core::Fail(ProxyError("URL scheme must be http or https"));
  }
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Searching from the end drops all of the user info even when the password itself contains an
  // "@".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!IsHostPort(authority)) return core::Fail(ProxyError("URL has no valid host"));
  return BackendTarget{std::move(scheme), std::string(authority)};
}

bool IsHopByHopHeader(std::string_view name) {
  static constexpr std::string_view kFields[] = {"Connection", "Keep-Alive",        "TE",
                                                 "Trailer",    "Transfer-Encoding", "Upgrade"};
  for (std::string_view f : kFields) {
    if (core::EqualFold(name, f)) return true;
  }
  // This is a prefix match, so it covers "Proxy-Authorization" as well as "Proxy-Connection".
  return name.size() >= 6 && core::EqualFold(name.substr(0, 6), "Proxy-");
}

core::Result<httpc::Request> BackendRequest(const BackendTarget& target, const mivo::Request& in,
                                            std::string_view peer_ip) {
  if (in.path.empty() || in.path.front() != '/' || !IsSafeTargetPart(in.path)) {
    return core::Fail(ProxyError("request path is not an origin-form path"));
  }
  if (!IsSafeTargetPart(in.raw_query)) {
    return core::Fail(ProxyError("request query contains a byte that cannot be forwarded"));
  }
  std::optional<std::string> path = BackendPath(in.path);
  if (!path) return core::Fail(ProxyError("request path is not under a proxied route"));
  httpc::Request out;
  out.method = in.method;
  out.url = target.scheme + "://" + target.host + *path;
  // The query takes no part in dot segment handling: "q=.." goes out as it came.
  if (!in.raw_query.empty()) out.url += "?" + in.raw_query;

  // The names are collected before the loop because a field can stand ahead of the Connection
  // field that names it.
  const std::vector<std::string> named = ConnectionTokens(in.headers.Values("Connection"));
  std::string forwarded_for;
  for (const auto& [name, value] : in.headers.Entries()) {
    if (Dropped(name, named) || core::EqualFold(name, "Host") ||
        core::EqualFold(name, "Content-Length")) {
      continue;
    }
    // Repeated fields are merged into one list in their incoming order, and the peer is added
    // last, after the loop.
    if (core::EqualFold(name, "X-Forwarded-For")) {
      if (!forwarded_for.empty()) forwarded_for += ", ";
      forwarded_for += value;
      continue;
    }
    out.headers.Add(name, value);
  }
  out.headers.Set("Host", target.host);
  if (!peer_ip.empty()) {
    if (!forwarded_for.empty()) forwarded_for += ", ";
    forwarded_for += peer_ip;
  }
  // An empty value from the client is forwarded as sent, like every other field.
  if (!forwarded_for.empty() || in.headers.Has("X-Forwarded-For")) {
    out.headers.Set("X-Forwarded-For", forwarded_for);
  }
  out.body = in.body;
  return out;
}

void CopyAnswerHeaders(const httpc::Headers& from, mivo::Headers& out) {
  const std::vector<std::string> named = ConnectionTokens(from.Values("Connection"));
  // Del runs at the first field of a name and not at later ones; otherwise the second of two
  // Set-Cookie fields would erase the first.
  std::vector<std::string> replaced;  // lowercased names whose earlier fields are gone already
  for (const auto& [name, value] : from) {
    // Skipping comes before Del, so a field already in `out` stays when the backend's field of
    // that name is dropped.
    if (Dropped(name, named)) continue;
    std::string lower = core::ToLower(name);
    bool seen = false;
    for (const std::string& r : replaced) seen = seen || r == lower;
    if (!seen) {
      out.Del(name);
      replaced.push_back(std::move(lower));
    }
    out.Add(name, value);
  }
}

LegacyProxy::LegacyProxy(BackendTarget target, std::shared_ptr<const httpc::Client> client)
    : target_(std::move(target)),
      client_(client != nullptr
                  ? std::move(client)
                  : std::make_shared<const httpc::Client>(httpc::Options{.user_agent = ""})) {}

core::Error LegacyProxy::Serve(mivo::Ctx& c) const {
  mivo::RequestCtx& rc = c.Underlying();
  core::Result<httpc::Request> out =
      BackendRequest(target_, rc.Req(), PeerIP(rc.Req().remote_addr));
  if (!out) return c.JSON(400, apiError{"bad_request", out.error().Message()});

  // What the answer was before the backend's head was copied in, for a 502 after all.
  const mivo::Headers before = rc.Res().headers;
  httpc::StreamHandler h;
  // Status and headers must be in place before Flush, which sends them to the client.
  h.on_headers = [&rc](int status, const httpc::Headers& headers) -> core::Error {
    rc.Status(status);
    CopyAnswerHeaders(headers, rc.Res().headers);
    return rc.Flush();
  };
  h.on_body = [&rc](std::string_view chunk) { return rc.Write(chunk); };
  core::Error err = client_->Stream(c.Context(), *out, h);
  if (!err) return {};
  // A head that is already out cannot be changed to 502, so the stream is aborted instead.
  if (rc.Streaming()) {
    rc.AbortStream();
  } else {
    // on_headers may have changed status and headers before failing. Restoring the copy removes
    // the backend's fields and keeps those set earlier, such as a request id from middleware.
    rc.Res().status = 502;
    rc.Res().headers = before;
    rc.Res().body.clear();
  }
  return {};
}

std::shared_ptr<const LegacyProxy> NewLegacyProxy(std::string_view backend_url,
                                                  std::shared_ptr<const httpc::Client> client) {
  if (backend_url.empty()) return nullptr;
  core::Result<BackendTarget> target = ParseBackendURL(backend_url);
  if (!target) return nullptr;
  return std::make_shared<const LegacyProxy>(std::move(*target), std::move(client));
}

mivo::Handler LegacyProxyHandler(std::shared_ptr<const LegacyProxy> proxy) {
  // The handler shares ownership of the proxy, which therefore lives as long as a copy of the
  // handler does.
  return [proxy = std::move(proxy)](mivo::Ctx& c) -> core::Error {
    return proxy != nullptr ? proxy->Serve(c) : BackendUnavailable(c);
  };
}

void RegisterLegacyProxyRoutes(mivo::App& app, std::shared_ptr<const LegacyProxy> proxy,
                               std::shared_ptr<mivo::ConcurrencyLimit> group) {
  mivo::Handler h = LegacyProxyHandler(std::move(proxy));
  // The three routes get the same limit object, so their requests count against one common bound.
  const mivo::RouteOptions opts{.Limit = std::move(group)};
  app.All("/v1/bridge/rate", h, opts);
  app.All("/v1/bridge/settings", h, opts);
  app.All("/v1/bridge/explorer/*", h, opts);
}

}  // namespace bridge
