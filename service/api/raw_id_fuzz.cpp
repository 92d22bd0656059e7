// Fuzz target: JSON-RPC request body bytes -> findRawID, the scan that takes the request id as
// the client wrote it. Any bytes are scanned without reading outside them; a found id lies
// inside the body, its compact form is no longer than its bytes, and that compact form, put back
// as the id of a body of its own, is found again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/api/raw_id.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto found = bridge::findRawID(body, 1000);
  if (!found || !*found) return 0;
  const bridge::rawIDMember& id = **found;
  Check(id.begin < id.end && id.end <= body.size());
  Check(!id.compact.empty() && id.compact.size() <= id.end - id.begin);
  const std::string again = "{\"id\":" + id.compact + "}";
  const auto refound = bridge::findRawID(again, 1001);
  Check(refound && *refound && (*refound)->compact == id.compact);
  return 0;
}
