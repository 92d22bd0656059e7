#pragma once
// What a transaction uses of its database: the write queue it hands a committed batch to
// (WriteSink), the read of committed data at a version (VersionedReader), the timestamp oracle,
// the options, and a few narrow hooks. The database implements and wires them; tests give
// in-memory stand-ins.
//
// Thread safety: a WriteSink and a VersionedReader are called from many transactions' threads at
// once and must allow it. The hooks in txnDeps likewise. A RequestHandle belongs to one thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "ketradb/base/entry.h"
#include "ketradb/base/iterator.h"

namespace ketradb {

struct Options;
namespace table {
class Table;
}
// Accepts the tables an iterator reads; null accepts every table (as in level_handler.h).
using TableFilter = std::function<bool(const table::Table&)>;
class Oracle;
class CallbackRunner;

// One queued batch of entries. Wait blocks until the batch has been applied (or failed) and
// returns its outcome; it is called exactly once, after which the request belongs to the sink
// again (it may be reused).
class WriteRequest {
 public:
  virtual core::Error Wait() = 0;

 protected:
  ~WriteRequest() = default;
};

// Owns a queued request until it is waited for. Waits on destruction when nobody did, so that a
// request is always given back.
class RequestHandle {
 public:
  RequestHandle() = default;
  explicit RequestHandle(WriteRequest* req) : req_(req) {}
  RequestHandle(RequestHandle&& other) noexcept : req_(std::exchange(other.req_, nullptr)) {}
  RequestHandle& operator=(RequestHandle&& other) noexcept {
    if (this != &other) {
      (void)Wait();
      req_ = std::exchange(other.req_, nullptr);
    }
    return *this;
  }
  ~RequestHandle() { (void)Wait(); }

  // The request's outcome; null error for an empty handle or a second call.
  core::Error Wait() {
    WriteRequest* r = std::exchange(req_, nullptr);
    return r ? r->Wait() : core::Error();
  }

 private:
  WriteRequest* req_ = nullptr;
};

// The write queue of the database. Entries arrive with versioned keys and their meta bits set;
// requests are applied in the order they were queued.
class WriteSink {
 public:
  virtual ~WriteSink() = default;
  // Queues `entries` as one request; fails (nothing queued) when writes are blocked or the batch
  // is too big. A queued request's `commitTs` (0: none) is marked done on the oracle
  // (Oracle::doneCommit) by the sink once the request has been applied or has failed, before its
  // requester learns the outcome; a refused request's is not (its sender marks it).
  virtual core::Result<RequestHandle> sendToWriteCh(std::vector<Entry> entries,
                                                    uint64_t commitTs) = 0;
};

// A committed version as stored: an owning copy of the record found.
struct VersionedValue {
  uint8_t Meta = 0;
  uint8_t UserMeta = 0;
  uint64_t ExpiresAt = 0;
  uint64_t Version = 0;  // version of the stored key
  std::string Value;     // inline value, or a 12-byte value pointer (Meta has kMetaValuePointer)
};

// Reads committed data.
class VersionedReader {
 public:
  virtual ~VersionedReader() = default;
  // The newest stored version of `versionedKey`'s user key whose version does not exceed the
  // key's version; an empty record (Meta 0, no value) when there is none.
  virtual core::Result<VersionedValue> get(std::string_view versionedKey) = 0;

  // The sources of an iterator over committed data, all in direction `reversed`: one per memtable
  // (the mutable one first, then the immutable ones newest to oldest), then the level iterators
  // over the tables `filter` accepts (level 0 first). Each source holds what it reads until it is
  // closed. Every successful call is paired with one iteratorClosed once the sources are closed
  // (files the value log wants to delete wait until no iterator is open). ErrDBClosed after close.
  virtual core::Result<std::vector<std::unique_ptr<Iterator>>> newIterators(
      bool reversed, const TableFilter& filter) = 0;
  virtual void iteratorClosed() {}
};

// Everything a transaction needs, wired once by the database. Every pointer outlives every
// transaction made with these deps.
struct txnDeps {
  const Options* opt = nullptr;       // REQUIRED
  Oracle* orc = nullptr;              // REQUIRED
  VersionedReader* reader = nullptr;  // REQUIRED
  WriteSink* sink = nullptr;          // REQUIRED for commits
  // Runs the callbacks of CommitWith. Null: each callback runs on a thread of its own that
  // nobody joins (tests and tools only; a database always sets it).
  CallbackRunner* callbacks = nullptr;
  // The current value threshold (values at least this long go to the value log). Null:
  // opt->ValueThreshold.
  std::function<int64_t()> valueThreshold;
  // ErrBannedKey when the key's namespace is banned, else null. Null hook: nothing is banned.
  std::function<core::Error(std::string_view key)> isBanned;
  // True once the database is closed. Null: never.
  std::function<bool()> isClosed;
  // The current Unix time in seconds, for expiry. Null: the system clock.
  std::function<uint64_t()> nowUnix;
  // Loads a value kept in the value log through its 12-byte pointer, calling fn with the bytes
  // (valid only during fn). Null: such values cannot be read (an error).
  std::function<core::Error(std::string_view vptr,
                            const std::function<core::Error(std::string_view)>& fn)>
      readValue;
};

}  // namespace ketradb
