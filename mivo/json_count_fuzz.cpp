// Fuzz target: request body bytes -> the binder's JSON value count (CountJSONValues), the scan
// that bounds a JSON body's values before it is parsed. Any bytes are scanned without reading
// outside them; the scan never counts fewer values than the parser finds in a body it accepts
// (so the bound cannot be stepped around), and a scan told to stop early agrees with the full one
// up to that point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "internal/json/value.h"
#include "mivo/bind.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

size_t Values(const json::Value& v) {
  size_t n = 1;
  if (v.IsArray()) {
    for (const json::Value& e : v.AsArray()) n += Values(e);
  } else if (v.IsObject()) {
    for (const auto& m : v.AsObject()) n += Values(m.value);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t full = mivo::detail::CountJSONValues(text, std::numeric_limits<size_t>::max());
  Check(full >= 1);
  for (size_t stop : {size_t{0}, size_t{1}, size_t{3}, size_t{16}}) {
    const size_t cut = mivo::detail::CountJSONValues(text, stop);
    if (full <= stop) {
      Check(cut == full);
    } else {
      Check(cut > stop && cut <= full);
    }
  }
  if (auto parsed = json::Parse(text)) Check(full >= Values(*parsed));
  return 0;
}
