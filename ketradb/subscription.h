#pragma once
// What a subscriber receives (DB::Subscribe, db.h): the committed writes whose keys match one of
// its patterns (Match, trie/trie.h), as lists of KV in commit order.
//
// Thread safety: plain values.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "ketradb/trie/trie.h"

namespace ketradb {

// One committed write.
struct KV {
  std::string Key;       // the user key (without its version)
  std::string Value;     // a copy of the value written; empty for a deletion
  std::string UserMeta;  // left empty
  uint64_t Version = 0;  // the commit version
  uint64_t ExpiresAt = 0;
  uint8_t Meta = 0;       // the write's user meta byte
  bool Deleted = false;   // the write is a deletion marker (Value is then empty)
  uint32_t StreamId = 0;  // unused by subscriptions
  bool StreamDone = false;
};

struct KVList {
  std::vector<KV> Kv;
};

// Receives each list; a returned error ends the subscription with that error.
using SubscribeCallback = std::function<core::Error(KVList&)>;

// "Callback cannot be nil".
extern const core::Error ErrNilCallback;
// "Subscribe needs at least one match".
extern const core::Error ErrNoMatches;

}  // namespace ketradb
