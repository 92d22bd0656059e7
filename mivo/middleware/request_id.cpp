#include "mivo/middleware/request_id.h"

#include <array>
#include <cstdint>
#include <string>

#include "core/random.h"
#include "mivo/ctx.h"

namespace mivo::middleware {

Handler RequestID() {
  return [](Ctx& c) -> core::Error {
    std::string id(c.Header(kRequestIDHeader));
    if (id.empty()) {
      std::array<uint8_t, 16> bytes;
      if (core::Error err = core::RandomBytes(bytes)) return err;
      id = core::HexEncode(bytes);
      c.SetRequestHeader(kRequestIDHeader, id);
    }
    c.SetHeader(kRequestIDHeader, id);
    return c.Next();
  };
}

}  // namespace mivo::middleware
