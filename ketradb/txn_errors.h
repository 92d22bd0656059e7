#pragma once
// The errors of transactions: the sentinels callers test with `err.Is(...)`, and the size error
// of a key or value that is too long.
//
// Thread safety: the sentinels are immutable and shared; the functions are pure.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ketradb/base/errors.h"

namespace ketradb {

// A key with no committed version visible to the transaction (or deleted, or expired).
extern const core::Error ErrKeyNotFound;         // "Key not found"
extern const core::Error ErrEmptyKey;            // "Key cannot be empty"
extern const core::Error ErrInvalidKey;          // "Key is using a reserved !ketrdb! prefix"
extern const core::Error ErrReadOnlyTxn;         // "No sets or deletes are allowed in a
                                                 // read-only transaction"
extern const core::Error ErrDiscardedTxn;        // "This transaction has been discarded. Create a
                                                 // new one"
extern const core::Error ErrTxnTooBig;           // "Txn is too big to fit into one request"
extern const core::Error ErrConflict;            // "Transaction Conflict. Please retry"
extern const core::Error ErrBannedKey;           // "Key is using the banned prefix"
extern const core::Error ErrCommitDiscardedTxn;  // "Trying to commit a discarded txn"
extern const core::Error ErrManagedTxn;          // "CommitTs cannot be zero. Please use commitAt
                                                 // instead"

// "<what> with size <len(data)> exceeded <limit> limit. <what>:\n" followed by a canonical hex
// dump of the first 1024 bytes of `data`. `what` is "Key" or "Value".
core::Error exceedsSize(std::string_view what, int64_t limit, std::string_view data);

// The canonical hex dump of `data`: per 16 bytes one line of the offset (8 hex digits), two
// spaces, the bytes in hex (an extra space after the eighth), and the bytes as text between bars
// ('.' for bytes outside 0x20..0x7E); a short last line is padded so its bars line up.
std::string HexDump(std::string_view data);

}  // namespace ketradb
