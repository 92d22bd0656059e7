/*
 * Splits route paths into segments at registration, then compares request paths with those
 * segments one by one. NextMatch walks routes_ from a position the caller holds, so repeated calls
 * yield the matching routes in turn. Captures are views, so the table and the request path must
 * outlive them.
 */
#include "mivo/router.h"

#include "core/strings.h"

namespace mivo {
namespace {

// Drops trailing slashes except the one of the root.
std::string_view TrimTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

Pattern::Pattern(std::string_view path) : text_(path) {
  std::string_view p = TrimTrailingSlashes(path);
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    // A "*" with more segments after it becomes a literal, as does a bare ":".
    if (seg == "*" && p.empty()) {
      segments_.push_back({Kind::kWildcard, "*"});
    } else if (seg.size() > 1 && seg.front() == ':') {
      segments_.push_back({Kind::kParam, std::string(seg.substr(1))});
    } else {
      segments_.push_back({Kind::kLiteral, std::string(seg)});
    }
  }
}

bool Pattern::Match(std::string_view path, Params& params) const {
  params.clear();
  std::string_view p = TrimTrailingSlashes(path);
  if (p == "/") p = {};
  for (const Segment& s : segments_) {
    if (s.kind == Kind::kWildcard) {
      if (!p.empty() && p.front() != '/') return false;
      params.emplace_back(s.text, p.empty() ? p : p.substr(1));
      return true;
    }
    if (p.empty() || p.front() != '/') return false;
    p.remove_prefix(1);
    size_t end = p.find('/');
    std::string_view seg = p.substr(0, end);
    if (s.kind == Kind::kLiteral) {
      if (!core::EqualFold(seg, s.text)) return false;
    } else {
      if (seg.empty()) return false;
      params.emplace_back(s.text, seg);
    }
    // The rest is empty or starts with the next '/', which the next round requires: "/a/1/b/2"
    // shrinks to "/1/b/2", "/b/2", "/2", then empty.
    p.remove_prefix(seg.size());
  }
  return p.empty();
}

void RouteTable::Add(std::string_view method, std::string_view path, Handler handler,
                     RouteMode mode) {
  routes_.push_back(Route{std::string(method), Pattern(path), std::move(handler), mode});
}

RouteMode RouteTable::FirstMatchMode(std::string_view method, std::string_view path) const {
  size_t pos = 0;
  Params params;
  const Route* r = NextMatch(pos, method, path, params);
  return r != nullptr ? r->mode : RouteMode::kGeneral;
}

bool RouteTable::MethodMatches(const Route& r, std::string_view method) {
  return r.method.empty() || r.method == method || (method == "HEAD" && r.method == "GET");
}

const Route* RouteTable::NextMatch(size_t& pos, std::string_view method, std::string_view path,
                                   Params& params) const {
  while (pos < routes_.size()) {
    // pos advances before the test, so after a hit at index 0 the next call resumes at 1.
    const Route& r = routes_[pos++];
    if (MethodMatches(r, method) && r.pattern.Match(path, params)) return &r;
  }
  // A failed Match can leave captures of its first segments behind.
  params.clear();
  return nullptr;
}

bool RouteTable::PathMatchesOtherMethod(std::string_view method, std::string_view path) const {
  Params scratch;
  for (const Route& r : routes_) {
    if (!MethodMatches(r, method) && r.pattern.Match(path, scratch)) return true;
  }
  return false;
}

}  // namespace mivo
