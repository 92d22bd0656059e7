#pragma once
// Replaying one append-only log file (a memtable write-ahead log or a value-log file): the walk
// over its entries that delivers whole transactions, and the one rule that decides where the
// log's valid data ends and whether what follows is a torn tail or damage.
//
// Thread safety: IterateLog is a plain function; the bytes it walks must not change meanwhile.
// The callback runs on the calling thread.
//
// Where the walk stops (the first of):
//   - an entry the reader cannot take (a zero header, an entry cut short, an impossible header,
//     a checksum mismatch: ErrTruncate from LogEntryReader);
//   - an entry that breaks the transaction structure: a member of another transaction while one
//     is pending, a transaction-end marker that does not match the pending transaction, an entry
//     outside any transaction while one is pending.
// The valid end is the end of the last entry delivered outside a transaction or of the last
// complete transaction; members of a transaction without its end marker are never delivered.
//
// Torn tail or damage (decided once, here, for every log):
//   - torn tail: from the stop on, no whole entry follows (the damage reaches the end of what
//     was written, or only zeros or unreadable bytes follow). The log ends at the valid end, as
//     after any crash during an append; the caller truncates there.
//   - damage: a whole entry with a good checksum lies at or after the stop, so committed data
//     would be lost by ending the log there. The walk fails with ErrLogDamaged naming the file
//     and the offset, and the caller must stop the open without truncating anything. With
//     Options::AcceptLogDamage the operator accepts the loss: the log ends at the valid end as
//     for a torn tail and a warning naming the file and the offsets is logged.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "core/error.h"
#include "ketradb/base/entry.h"
#include "ketradb/base/log_entry.h"
#include "ketradb/base/value_pointer.h"

namespace ketradb {

struct Options;

// The first entry of a log file follows its 20-byte header (data-key id, base IV).
inline constexpr uint32_t kLogFileHeaderSize = 20;

// A callback's answer that ends the delivery of the current transaction early ("Stop
// iteration"); the walk goes on with the next entry.
inline const core::Error ErrStopIteration = core::Error::New("Stop iteration");
// Whole entries lie beyond the point where a log's valid data ends.
inline const core::Error ErrLogDamaged = core::Error::New("log file damaged");

// Receives one entry and its pointer (file number, entry length, entry offset). The entry's
// views stay valid until the callback returns.
using LogEntryFn = std::function<core::Error(const EntryView& e, const ValuePointer& vp)>;

// The log file being walked: its path names it in errors and warnings; its number goes into the
// value pointers handed to the callback.
struct LogSource {
  std::string_view path;
  uint32_t fid = 0;
};

// Walks the log in `data` (the file's bytes) from `offset` (0 means kLogFileHeaderSize) and hands
// every entry outside a transaction and every entry of a complete transaction, in order, to `fn`.
// Returns the valid end (see above). `decrypt` is the file's cipher (empty when the file is not
// encrypted); decrypted bytes of a pending transaction are kept until its end marker, with no copy
// per entry. A walk that needs only the valid end of a log without transaction markers (the
// value-log recovery at open) may pass no cipher even for an encrypted file: nothing is decrypted
// and the views hold the stored bytes (the checksums cover those). Errors:
//   - ErrLogDamaged (wrapped, naming path and offsets) when damage is found and
//     opt.AcceptLogDamage is off;
//   - a reader error other than ErrTruncate (for example the cipher failing), returned as is;
//   - an error from `fn` other than ErrStopIteration, as "Iteration function. Path=<path>.
//     Error=<error>".
core::Result<uint32_t> IterateLog(std::span<const uint8_t> data, uint32_t offset,
                                  const KVCipher& decrypt, const LogSource& source,
                                  const Options& opt, const LogEntryFn& fn);

}  // namespace ketradb
