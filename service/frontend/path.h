#pragma once
// URL-path text helpers of the web front: percent-decoding, lexical cleaning of rooted paths, and
// the test whether a configured URL leads back to the path that was requested.
//
// All functions are lexical (no file system access) and pure; any thread may call them.
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// Percent-decodes a request path ("%2e%2e%2f" → "../"); every escape is decoded once, "+" stays a
// plus. nullopt when an escape is malformed ("%", "%4", "%zz").
std::optional<std::string> UnescapePath(std::string_view raw);

// `p` cleaned as a rooted path: a leading "/" is assumed, repeated slashes collapse, "." elements
// vanish, ".." removes the element before it and never climbs above the root, and no trailing
// slash is kept (except for "/" itself). "../a/./b//" → "/a/b".
std::string CleanRootedPath(std::string_view p);

// True when following the URL reference `ref` (a Location value) from `request_path` (a decoded,
// rooted path) leads back to `request_path` itself: a reference without a scheme and without an
// authority whose path, resolved against `request_path`, percent-decoded and cleaned, is that
// path (an empty path, "?x" or "#x" included). "\" counts as "/", as browsers read it. A reference
// with a scheme ("https:") or an authority ("//host") is never taken for the same path.
bool RefersToPath(std::string_view ref, std::string_view request_path);

}  // namespace bridge
