#pragma once
// The flag bits of the `Meta` byte of value records and log entries. Bits 0x10 and 0x20 are never
// set.
//
// Thread safety: constants and pure functions.
#include <cstdint>

namespace ketradb {

// Tombstone: the key is deleted at this version.
inline constexpr uint8_t kMetaDeleted = 0x01;
// `Value` holds a 12-byte ValuePointer; the real value is in a value-log file.
inline constexpr uint8_t kMetaValuePointer = 0x02;
// Compaction keeps this version and drops every older version of the key.
inline constexpr uint8_t kMetaDiscardOlder = 0x04;
// Compaction never drops this version on version-count or discard-timestamp grounds.
inline constexpr uint8_t kMetaMergeEntry = 0x08;
// In a log file: the entry belongs to a multi-entry transaction whose end marker follows.
inline constexpr uint8_t kMetaTxnMember = 0x40;
// In a log file: the transaction-end marker; never inserted into a memtable.
inline constexpr uint8_t kMetaTxnEnd = 0x80;

// True when the item is a tombstone, or has an expiry (non-zero) that `now_unix` (seconds) has
// reached.
constexpr bool IsDeletedOrExpired(uint8_t meta, uint64_t expires_at, uint64_t now_unix) {
  return (meta & kMetaDeleted) != 0 || (expires_at != 0 && now_unix >= expires_at);
}

}  // namespace ketradb
