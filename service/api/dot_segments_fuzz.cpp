// Fuzz target: request path bytes -> RemoveDotSegments, the resolution the legacy proxy applies
// before it checks and forwards a path. Any bytes resolve without reading outside them; the
// result starts with "/", holds no dot segment in any spelling (so the next hop cannot resolve it
// to another path), is its own resolution, and is never longer than the path plus its slash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/api/dot_segments.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// True for ".", ".." in any mix of "." and "%2e"/"%2E".
bool IsDotSegment(std::string_view seg) {
  if (seg.empty()) return false;
  int dots = 0;
  while (!seg.empty()) {
    if (seg.front() == '.') {
      seg.remove_prefix(1);
    } else if (seg.size() >= 3 && seg.substr(0, 2) == "%2" && (seg[2] == 'e' || seg[2] == 'E')) {
      seg.remove_prefix(3);
    } else {
      return false;
    }
    ++dots;
  }
  return dots <= 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string out = bridge::RemoveDotSegments(path);
  Check(!out.empty() && out.front() == '/');
  Check(out.size() <= path.size() + 1);
  size_t start = 1;
  while (start <= out.size()) {
    size_t slash = out.find('/', start);
    if (slash == std::string::npos) slash = out.size();
    Check(!IsDotSegment(std::string_view(out).substr(start, slash - start)));
    start = slash + 1;
  }
  Check(bridge::RemoveDotSegments(out) == out);
  return 0;
}
