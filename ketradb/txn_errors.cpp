/*
 * Defines the fixed error values of transactions and builds the one error that depends on its
 * input. exceedsSize reports the caller's limit and the full length of the data, then appends
 * HexDump of its leading bytes, so the message stays bounded however long the data is.
 */
#include "ketradb/txn_errors.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "ketradb/base/errors.h"

namespace ketradb {

const core::Error ErrKeyNotFound = core::Error::New("Key not found");
const core::Error ErrEmptyKey = core::Error::New("Key cannot be empty");
const core::Error ErrInvalidKey = core::Error::New("Key is using a reserved !ketrdb! prefix");
const core::Error ErrReadOnlyTxn =
    core::Error::New("No sets or deletes are allowed in a read-only transaction");
const core::Error ErrDiscardedTxn =
    core::Error::New("This transaction has been discarded. Create a new one");
const core::Error ErrTxnTooBig = core::Error::New("Txn is too big to fit into one request");
const core::Error ErrConflict = core::Error::New("Transaction Conflict. Please retry");
const core::Error ErrBannedKey = core::Error::New("Key is using the banned prefix");
const core::Error ErrCommitDiscardedTxn = core::Error::New("Trying to commit a discarded txn");
const core::Error ErrManagedTxn =
    core::Error::New("CommitTs cannot be zero. Please use commitAt instead");

std::string HexDump(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // A full line takes 79 characters: 10 for the offset and its spaces, 48 for the hex, 1 for the
  // middle gap, 2 before the text, 16 of text, and 2 for the closing bar and newline. 17 bytes
  // round up to 2 lines, 158 characters.
  out.reserve((data.size() + 15) / 16 * 79);
  for (size_t line = 0; line < data.size(); line += 16) {
    char offset[24];
    std::snprintf(offset, sizeof(offset), "%08x  ", unsigned(line));
    out += offset;
    const size_t n = std::min<size_t>(16, data.size() - line);
    for (size_t i = 0; i < 16; ++i) {
      if (i < n) {
        // Without the unsigned cast, a byte above 0x7F could turn negative and index outside
        // kDigits.
        const auto b = static_cast<unsigned char>(data[line + i]);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
        out += ' ';
      } else {
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |";
    for (size_t i = 0; i < n; ++i) {
      const auto b = static_cast<unsigned char>(data[line + i]);
      out += (b >= 0x20 && b <= 0x7e) ? char(b) : '.';
    }
    out += "|\n";
  }
  return out;
}

core::Error exceedsSize(std::string_view what, int64_t limit, std::string_view data) {
  // The copy supplies the terminating NUL that %s needs and a string_view may lack.
  const std::string w(what);
  return Errorf("%s with size %zu exceeded %" PRId64 " limit. %s:\n%s", w.c_str(), data.size(),
                limit, w.c_str(), HexDump(data.substr(0, 1024)).c_str());
}

}  // namespace ketradb
