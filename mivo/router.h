#pragma once
// Route patterns and the route table.
//
// A pattern is a path of segments: literal text, ":name" (one non-empty segment captured as a
// parameter) and, as the last segment only, "*" (any remainder, possibly empty, captured as the
// parameter "*"). Matching ignores ASCII letter case and trailing slashes; the request path is
// matched undecoded. Routes are tried in registration order; a HEAD request also matches GET
// routes. Middleware runs before the routes, in registration order, on every request.
//
// Thread safety: the table is filled before serving and read-only afterwards, so concurrent
// `NextMatch` calls are safe.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mivo/handler.h"

namespace mivo {

// (name, value) pairs; names view into the route's pattern, values into the request path.
using Params = std::vector<std::pair<std::string_view, std::string_view>>;

class Pattern {
 public:
  explicit Pattern(std::string_view path);

  // True when `path` matches; `params` is then replaced by the captured parameters.
  bool Match(std::string_view path, Params& params) const;

  const std::string& Text() const { return text_; }

 private:
  enum class Kind { kLiteral, kParam, kWildcard };
  struct Segment {
    Kind kind;
    std::string text;  // the literal, or the parameter's name ("*" for the wildcard)
  };
  std::string text_;
  std::vector<Segment> segments_;
};

// Where a route's requests run (RouteOptions, app.h).
enum class RouteMode {
  kGeneral,   // the general workers, counted in the in-flight bound
  kReserved,  // the reserved workers (RouteOptions::Reserved)
  kInline,    // the I/O thread that read the request (RouteOptions::Inline)
};

struct Route {
  std::string method;  // exact method; empty matches every method
  Pattern pattern;
  Handler handler;
  RouteMode mode = RouteMode::kGeneral;
};

class RouteTable {
 public:
  void AddMiddleware(Handler handler) { middleware_.push_back(std::move(handler)); }
  void Add(std::string_view method, std::string_view path, Handler handler,
           RouteMode mode = RouteMode::kGeneral);

  const std::vector<Handler>& Middleware() const { return middleware_; }
  const std::vector<Route>& Routes() const { return routes_; }

  // The first route at index >= `pos` matching `method` and `path`; `pos` is left just past it
  // and `params` holds its captures. nullptr (pos = end) when none matches.
  const Route* NextMatch(size_t& pos, std::string_view method, std::string_view path,
                         Params& params) const;

  // The mode of the first route matching `method` and `path`; kGeneral when none matches.
  RouteMode FirstMatchMode(std::string_view method, std::string_view path) const;

  // True when some route's pattern matches `path` under another method than `method`.
  bool PathMatchesOtherMethod(std::string_view method, std::string_view path) const;

 private:
  static bool MethodMatches(const Route& r, std::string_view method);

  std::vector<Handler> middleware_;
  std::vector<Route> routes_;
};

}  // namespace mivo
