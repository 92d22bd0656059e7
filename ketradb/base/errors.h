#pragma once
// The engine's error helpers: its sentinels, context wrapping in the engine's own message form
// ("context err: inner"), and invariant checks that stop the process with "Assert failed".
//
// Thread safety: pure functions; the sentinels are immutable and shared.
//
// Wrapping keeps the cause, so `err.Is(ErrTruncate)` still holds after any number of Wrapf calls.
// Assertions are for broken internal invariants only, never for bytes read from disk or other
// outside input (those get an error value).
#include <cstdarg>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ketradb {

// End of the valid part of a log file: a zero header, an entry cut short by the end of the data,
// an impossible header, or a checksum mismatch. Readers of a log treat it as the end of the log.
inline const core::Error ErrTruncate = core::Error::New("Do truncate");
// Stored bytes whose checksum does not match their content.
inline const core::Error ErrChecksumMismatch = core::Error::New("checksum mismatch");
// Any operation on a database that is closed or closing.
inline const core::Error ErrDBClosed = core::Error::New("DB Closed");
// A read that reaches past the end of a file.
inline const core::Error ErrEOF = core::Error::New("ErrEOF: End of file");

// The printf-style text (for messages that are not errors: log lines, diagnostics); VSprintf
// takes the arguments as a va_list. A malformed format gives the format text itself.
std::string VSprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A new error whose message is the printf-style text.
core::Error Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `err` with context: the message becomes the printf-style context + " err: " + err's message and
// `err` stays the cause. A null `err` gives the null error (so
// `return Wrapf(DoThing(), "while opening fid: %d", fid);` is fine).
core::Error Wrapf(core::Error err, const char* format, ...) __attribute__((format(printf, 2, 3)));
// As Wrapf, with a context that is not a format (for example text that holds a path).
// (Not named Wrap: an unqualified Wrap(core::Error, ...) would be ambiguous with core::Wrap.)
core::Error WrapText(core::Error err, std::string_view context);

// Stops the process with "Assert failed" when `condition` is false.
void AssertTrue(bool condition);
// Stops the process with "Assert failed: " and the printf-style detail when `condition` is false.
// The detail is formatted only on failure.
void Assertf(bool condition, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The process-stopping branch of the two above.
[[noreturn]] void AssertFailed(std::string_view detail);

inline void AssertTrue(bool condition) {
  if (!condition) [[unlikely]]
    AssertFailed({});
}

}  // namespace ketradb
