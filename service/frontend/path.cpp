/*
 * Decodes and normalizes URL paths as plain text, and uses both steps to detect a redirect target
 * that points back at the requested path. RefersToPath strips the reference down to its path,
 * makes it rooted, then runs UnescapePath before CleanRootedPath, so that escaped dots such as
 * "%2e%2e" act as ".." elements.
 */
#include "service/frontend/path.h"

#include <algorithm>
#include <vector>

#include "core/hex.h"

namespace bridge {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// RFC 3986 scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
bool HasScheme(std::string_view ref) {
  if (ref.empty() || !IsAlpha(ref[0])) return false;
  for (size_t i = 1; i < ref.size(); ++i) {
    char c = ref[i];
    if (c == ':') return true;
    // A "/", "?" or "#" before the colon ends the search, so "a/b:c" counts as a relative path.
    if (!IsAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// True when the last element of `p` is empty, "." or "..": the resolved path then ends in "/".
bool EndsAsDirectory(std::string_view p) {
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return last.empty() || last == "." || last == "..";
}

}  // namespace

std::optional<std::string> UnescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Both hex digits must exist: "%4" has size 2 and fails at i = 0, since 0 + 2 >= 2.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = core::HexDigitValue(raw[i + 1]);
    int lo = core::HexDigitValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the digits just used, so decoded output is not scanned again: "%2541" becomes "%41",
    // not "A".
    i += 2;
  }
  return out;
}

std::string CleanRootedPath(std::string_view p) {
  std::vector<std::string_view> elems;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = std::min(p.find('/', pos), p.size());
    std::string_view e = p.substr(pos, slash - pos);
    pos = slash + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elems.empty()) elems.pop_back();
      continue;
    }
    elems.push_back(e);
  }
  if (elems.empty()) return "/";
  std::string out;
  for (std::string_view e : elems) {
    out += '/';
    out += e;
  }
  return out;
}

bool RefersToPath(std::string_view ref, std::string_view request_path) {
  std::string r(ref);
  // Has to precede the authority test below, so that "\\host" is recognized as "//host".
  std::replace(r.begin(), r.end(), '\\', '/');
  // Browsers drop surrounding blanks of a Location value.
  size_t b = r.find_first_not_of(" \t");
  size_t e = r.find_last_not_of(" \t");
  r = b == std::string::npos ? std::string() : r.substr(b, e - b + 1);
  if (HasScheme(r) || r.starts_with("//")) return false;
  std::string path = r.substr(0, std::min(r.find_first_of("?#"), r.size()));
  if (path.empty()) return true;  // "", "?v=1", "#top": the same document
  if (path[0] != '/') {
    // Relative: merge with the directory of the request path.
    size_t slash = request_path.rfind('/');
    std::string_view dir =
        slash == std::string_view::npos ? std::string_view("/") : request_path.substr(0, slash + 1);
    // For request "/a/b", the reference "./b" becomes "/a/./b", which cleans to "/a/b" and
    // matches.
    path = std::string(dir) + path;
  }
  std::optional<std::string> decoded = UnescapePath(path);
  if (!decoded) return false;
  // Cleaning drops a trailing slash, so without this test "/a/" would be taken for "/a".
  if (EndsAsDirectory(*decoded)) return false;
  return CleanRootedPath(*decoded) == request_path;
}

}  // namespace bridge
