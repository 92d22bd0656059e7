#pragma once
// Entry: one key-value write on its way into the engine (owned bytes), and EntryView: the same
// fields read back from a log file (views into the file or the reader's buffer).
//
// Thread safety: plain values; no synchronisation.
#include <cstdint>
#include <string>
#include <string_view>

namespace ketradb {

struct Entry {
  std::string Key;  // versioned once committed
  std::string Value;
  uint64_t ExpiresAt = 0;    // Unix seconds; 0 = never expires
  uint64_t version = 0;      // the version the transaction assigned; 0 until set
  uint32_t offset = 0;       // position of the entry in the log file it was read from
  uint8_t UserMeta = 0;      // opaque byte owned by the application
  uint8_t meta = 0;          // the meta bits (meta.h)
  int hlen = 0;              // length of its header as read
  int64_t valThreshold = 0;  // value-size threshold captured when first sized; 0 = not yet

  // Captures `threshold` as valThreshold unless one is captured already, and returns the entry's
  // estimated size: len(Key) + len(Value) + 2 when the value stays inline, len(Key) + 14 when it
  // goes to the value log.
  int64_t EstimateSizeAndSetThreshold(int64_t threshold);
  // Captures `threshold` as above and returns true when the value stays inline
  // (len(Value) < valThreshold).
  bool SkipVlogAndSetThreshold(int64_t threshold);
};

// An entry as read from a log file.
struct EntryView {
  std::string_view Key;
  std::string_view Value;
  uint64_t ExpiresAt = 0;
  uint32_t offset = 0;  // file offset of the entry
  uint8_t UserMeta = 0;
  uint8_t meta = 0;
  int hlen = 0;

  // Total length of the entry in the file: header + key + value + 4-byte checksum.
  uint32_t Len() const { return uint32_t(hlen + Key.size() + Value.size() + 4); }
  // An owning copy (version and valThreshold 0).
  Entry ToEntry() const;
};

inline int64_t Entry::EstimateSizeAndSetThreshold(int64_t threshold) {
  if (valThreshold == 0) valThreshold = threshold;
  const int64_t k = int64_t(Key.size());
  const int64_t v = int64_t(Value.size());
  return v < valThreshold ? k + v + 2 : k + 14;
}

inline bool Entry::SkipVlogAndSetThreshold(int64_t threshold) {
  if (valThreshold == 0) valThreshold = threshold;
  return int64_t(Value.size()) < valThreshold;
}

inline Entry EntryView::ToEntry() const {
  Entry e;
  e.Key = Key;
  e.Value = Value;
  e.ExpiresAt = ExpiresAt;
  e.offset = offset;
  e.UserMeta = UserMeta;
  e.meta = meta;
  e.hlen = hlen;
  return e;
}

}  // namespace ketradb
