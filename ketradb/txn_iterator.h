#pragma once
// TxnIterator: a transaction's ordered view of the database at its read timestamp. It merges
// the transaction's own pending writes, every memtable and every level's tables into one stream
// of versioned keys and turns it into items: by default one item per user key (its newest
// version visible at the read timestamp, skipped when that version is a deletion marker or has
// expired); with AllVersions every visible version, deletion markers and expired ones included.
// A pending write shadows a stored version and appears with version = the read timestamp.
//
// Made by Txn::NewIterator / Txn::NewKeyIterator; it starts unpositioned: call Rewind or Seek.
// Typical use:
//
//   auto it = txn.NewIterator(opt);
//   for (it->Seek(prefix); it->ValidForPrefix(prefix); it->Next()) { ... it->Item() ... }
//   if (core::Error err = it->Err()) { ... the iteration ended early ... }
//   it->Close();  // before the transaction is discarded
//
// Errors: a table that cannot be read stops the iterator: Valid() turns false and Err() tells
// why. A closed database gives an iterator that is never valid, with Err() = "DB Closed".
//
// Reads: in a read-write transaction, Seek with a non-empty key and every Item() call record
// the key as read, so that a commit after a conflicting write of it fails with ErrConflict.
//
// Thread safety: an iterator and its items belong to the thread of their transaction. It holds
// references on the memtables and tables it reads until Close (or its destruction, which
// closes). REQUIRES: closed before its transaction is discarded (Txn::Discard stops the process
// with "Unclosed iterator at time of Txn.Discard." otherwise) and before the database closes.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ketradb/base/iterator.h"
#include "ketradb/txn_item.h"

namespace ketradb {

class Txn;
namespace table {
class Table;
class Iterator;
class ConcatIterator;
}  // namespace table

struct IteratorOptions {
  // PrefetchValues: the iterator keeps up to PrefetchSize items (when above 1; else 2) parsed
  // ahead of the current one and loads each one's value from the value log as it parses it, so
  // that Item::Value does not read. Off: values are read only when Item::Value asks (key-only
  // scans read no value at all), and no item is parsed ahead of the current one.
  int PrefetchSize = 100;
  bool PrefetchValues = true;
  bool Reverse = false;
  // Every version of each key, deletion markers and expired ones included.
  bool AllVersions = false;
  // Include the engine's own "!ketrdb!" keys.
  bool InternalAccess = false;
  // The prefix is one whole key (NewKeyIterator): tables whose bloom filter rules it out are
  // passed over.
  bool prefixIsKey = false;
  // Only keys starting with these bytes (empty: all keys).
  std::string Prefix;
  // Only versions above this one (0: all).
  uint64_t SinceTs = 0;

  // The user part of versioned `key`, cut to the prefix's length, compared with Prefix
  // (negative, 0, positive).
  int compareToPrefix(std::string_view key) const;
  // Whether table `t` may hold what this iterator yields: it has a version above SinceTs, its
  // key range reaches the prefix, and (prefixIsKey) its bloom filter may hold the key.
  bool pickTable(const table::Table& t) const;
};

// Prefetch of 100 values; everything else off or empty.
inline IteratorOptions DefaultIteratorOptions() { return IteratorOptions{}; }

class TxnIterator {
 public:
  TxnIterator(const TxnIterator&) = delete;
  TxnIterator& operator=(const TxnIterator&) = delete;
  ~TxnIterator() { Close(); }

  // Forward: the first item whose key is >= key; reverse: the last item whose key is <= key.
  // An empty key means Prefix (reverse: the last key starting with it), or with no prefix the
  // first key in the iterator's direction. With a Prefix the iterator stays inside it: a key
  // before it (reverse: after it) starts at its first (reverse: last) key, a key beyond it gives
  // no item.
  void Seek(std::string_view key);
  // Seek of an empty key.
  void Rewind() { Seek({}); }
  // There is a current item (and it starts with Prefix; with NewKeyIterator, it is that key).
  bool Valid() const;
  // Valid and the current key starts with `prefix`.
  bool ValidForPrefix(std::string_view prefix) const;
  // The current item, valid until the next Next, Seek, Rewind or Close. Records the key as read.
  // REQUIRES: Valid().
  const ketradb::Item& Item();
  // Moves to the next item. REQUIRES: Valid().
  void Next();
  // The error that ended the iteration early, or null.
  core::Error Err() const { return err_; }
  // Releases the memtables and tables. Idempotent.
  void Close();

  // Bytes of keys and values walked so far.
  int64_t scanned() const { return scanned_; }

 private:
  friend class Txn;
  TxnIterator(Txn* txn, IteratorOptions opt);

  std::unique_ptr<ketradb::Item> newItem();
  void recycle(std::unique_ptr<ketradb::Item> item);
  void prefetch();
  // Parses the merged source's current position (see the .cpp); true when it produced an item
  // (appended to data_). Always leaves the source past what it consumed.
  bool parseItem();
  // Parses entries until one becomes an item (true), skipping those before the prefix; false at
  // the prefix's end, the sources' end or a source's failure (then sourceFailed() says so).
  bool parseNext();
  void fill(ketradb::Item& item) const;
  // Whether the source's current key is still in the prefix (when one is set).
  bool inPrefix() const;
  // A source that stopped on a read error ends the iteration (err_ set).
  bool sourceFailed();
  uint64_t now() const;

  Txn* txn_;
  uint64_t readTs_;
  IteratorOptions opt_;
  std::unique_ptr<Iterator> iitr_;  // the merged source; null when the database was closed
  std::vector<const table::Iterator*> tableSources_;
  std::vector<const table::ConcatIterator*> concatSources_;
  std::unique_ptr<ketradb::Item> item_;                // the current item
  std::deque<std::unique_ptr<ketradb::Item>> data_;    // items parsed ahead
  std::vector<std::unique_ptr<ketradb::Item>> waste_;  // consumed items kept for reuse
  std::string lastKey_;                                // forward: the last user key taken
  bool hasLastKey_ = false;
  bool closed_ = false;
  bool counted_ = false;  // the reader's open-iterator count includes this one
  int64_t scanned_ = 0;
  core::Error err_;
};

}  // namespace ketradb
