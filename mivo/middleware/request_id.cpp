#include "mivo/middleware/request_id.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/random.h"
#include "mivo/ctx.h"

namespace mivo::middleware {
namespace {

constexpr size_t kIDBytes = 16;
constexpr size_t kBlockBytes = 4096;

// The next id's bytes, cut from this thread's block of random bytes (one system call per 256
// ids instead of one per request); each byte serves one id only.
core::Error NextIDBytes(std::array<uint8_t, kIDBytes>& out) {
  thread_local std::array<uint8_t, kBlockBytes> block;
  thread_local size_t used = kBlockBytes;
  if (used + kIDBytes > kBlockBytes) {
    if (core::Error err = core::RandomBytes(block)) return err;
    used = 0;
  }
  std::memcpy(out.data(), block.data() + used, kIDBytes);
  used += kIDBytes;
  return {};
}

}  // namespace

Handler RequestID() {
  return [](Ctx& c) -> core::Error {
    std::string id(c.Header(kRequestIDHeader));
    if (id.empty()) {
      std::array<uint8_t, kIDBytes> bytes;
      if (core::Error err = NextIDBytes(bytes)) return err;
      id = core::HexEncode(bytes);
      c.SetRequestHeader(kRequestIDHeader, id);
    }
    c.SetHeader(kRequestIDHeader, id);
    return c.Next();
  };
}

}  // namespace mivo::middleware
