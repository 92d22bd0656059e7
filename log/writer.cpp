/*
 * Writes log bytes to a file descriptor under a lock, and builds the shared standard error writer
 * on top of that.
 */
#include "log/writer.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace logging {
namespace {

// The lower-case text of an errno value ("bad file descriptor"); 0 stands for a write that
// made no progress.
std::string Reason(int err) {
  if (err == 0) return "short write";
  const char* desc = strerrordesc_np(err);
  std::string reason = desc != nullptr ? desc : "errno " + std::to_string(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

}  // namespace

core::Result<size_t> FdWriter::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    // Must come before the next check, which would report an interrupted call as a failure.
    if (n < 0 && errno == EINTR) continue;
    // errno is meaningful only after a negative result, hence the 0 otherwise.
    if (n <= 0) return core::Fail(core::New("write " + name_ + ": " + Reason(n < 0 ? errno : 0)));
    done += static_cast<size_t>(n);
  }
  return done;
}

std::shared_ptr<LevelWriter> Stderr() {
  // Never deleted, so it outlives static objects that log while being destroyed.
  static const auto* const kStderr =
      new std::shared_ptr<LevelWriter>(std::make_shared<LevelWriterAdapter>(
          std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr")));
  return *kStderr;
}

}  // namespace logging
