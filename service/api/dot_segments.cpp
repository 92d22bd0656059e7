/*
 * Resolves "." and ".." by splitting the path at slashes and keeping the surviving segments on a
 * stack. DotSegment classifies each segment, RemoveDotSegments pushes or pops accordingly, then
 * joins the stack with a slash before each entry. For example "/a/b/%2e%2e/c" pops "b" and gives
 * "/a/c".
 */
#include "service/api/dot_segments.h"

#include <vector>

namespace bridge {
namespace {

// 1 for ".", 2 for "..", 0 otherwise; a dot may be written "%2e" or "%2E".
int DotSegment(std::string_view seg) {
  int dots = 0;
  while (!seg.empty()) {
    if (seg.front() == '.') {
      seg.remove_prefix(1);
    } else if (seg.size() >= 3 && seg[0] == '%' && seg[1] == '2' &&
               (seg[2] == 'e' || seg[2] == 'E')) {
      seg.remove_prefix(3);
    } else {
      return 0;
    }
    // Three or more dots, as in "...", make an ordinary name.
    if (++dots > 2) return 0;
  }
  return dots;
}

}  // namespace

std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = path.empty() || path.front() != '/' ? 0 : 1;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const bool last = slash == std::string_view::npos;
    const int dots = DotSegment(seg);
    // At the root there is nothing to pop, so "/../a" gives "/a".
    if (dots == 2 && !out.empty()) out.pop_back();
    if (dots == 0) {
      out.push_back(seg);
    } else if (last) {
      out.push_back({});  // "/a/." and "/a/b/.." keep the trailing slash: "/a/"
    }
    if (last) break;
    start = slash + 1;
  }
  std::string result;
  for (std::string_view seg : out) {
    result += '/';
    result += seg;
  }
  return result.empty() ? std::string("/") : result;
}

}  // namespace bridge
