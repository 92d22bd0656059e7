/*
 * Fills a buffer from getrandom, looping until every byte is written.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace core {

Error RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything, so the same range is retried.
      if (errno == EINTR) continue;
      return New(std::string("random source: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace core
