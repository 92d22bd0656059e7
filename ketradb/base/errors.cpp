/*
 * Builds the engine's message texts and errors. The variadic functions pack their arguments into a
 * va_list and leave the formatting to VSprintf; Wrapf then hands the finished text to WrapText,
 * and a failed check ends in AssertFailed, which stops the process through core::Fatal.
 */
#include "ketradb/base/errors.h"

#include <cstdarg>
#include <cstdio>

namespace ketradb {
std::string VSprintf(const char* format, va_list args) {
  va_list copy;
  // Formatting uses up a va_list, so the first pass takes a copy and args stays fresh for the
  // second.
  va_copy(copy, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) return format;  // an encoding error: keep the format text itself
  if (size_t(n) < sizeof(small)) return std::string(small, size_t(n));
  std::string out(size_t(n), '\0');
  // Reached from 256 characters on, since small also needs room for the ending zero. Here that
  // zero lands on the string's own terminator.
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VSprintf(format, args);
  va_end(args);
  return out;
}

core::Error Errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = VSprintf(format, args);
  va_end(args);
  return core::Error::New(std::move(message));
}

core::Error WrapText(core::Error err, std::string_view context) {
  if (!err) return {};
  std::string message(context);
  message += " err: ";
  message += err.Message();
  return core::Error::Wrapping(std::move(message), std::move(err));
}

core::Error Wrapf(core::Error err, const char* format, ...) {
  if (!err) return {};
  va_list args;
  va_start(args, format);
  std::string context = VSprintf(format, args);
  va_end(args);
  return WrapText(std::move(err), context);
}

void AssertFailed(std::string_view detail) {
  std::string message = "Assert failed";
  if (!detail.empty()) {
    message += ": ";
    message += detail;
  }
  core::Fatal(message);
}

void Assertf(bool condition, const char* format, ...) {
  if (condition) [[likely]]
    return;
  va_list args;
  va_start(args, format);
  std::string detail = VSprintf(format, args);
  va_end(args);
  AssertFailed(detail);
}

}  // namespace ketradb
