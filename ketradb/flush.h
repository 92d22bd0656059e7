#pragma once
// Flusher: the task that turns each memtable of the flush queue into a level-0 table and hands it
// to the levels controller, after which the memtable leaves the immutable list (its log file goes
// with its skiplist once readers let go). A failed flush is logged and retried every second; the
// memtable keeps serving reads meanwhile. The flusher ends when the queue is closed and drained,
// or when the database closes while level 0 is full (ErrDBClosed): the memtables not flushed
// then keep their logs (the owner calls MemTables::KeepLogs after Wait).
//
// Thread safety: Start and Wait by the owner, once each. handleMemTableFlush runs on the
// flusher's thread (tests may call it directly while no flusher runs).
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "core/error.h"
#include "ketradb/table/builder.h"

namespace ketradb {

struct Options;
class KeyRegistry;
class MemTable;
class MemTables;
class Skiplist;
class levelsController;

struct flushDeps {
  const Options* opt = nullptr;     // REQUIRED
  MemTables* memtables = nullptr;   // REQUIRED
  levelsController* lc = nullptr;   // REQUIRED
  KeyRegistry* registry = nullptr;  // the current data key; null: none
  std::shared_ptr<table::BlockCache> blockCache;
  std::shared_ptr<table::IndexCache> indexCache;
  std::shared_ptr<table::AllocatorPool> allocPool;
  // The wait after a failed flush (1 s; null: sleep_for). The database's ends early at close.
  std::function<void(std::chrono::milliseconds)> sleep;
  // True once the database closes (null: never): a failed flush is then not retried.
  std::function<bool()> closing;
};

// buildL0Table: every entry of `sl` in key order, except keys starting with one of
// `dropPrefixes`, added to a builder with `opts` (a pointer value counts its entry length).
std::unique_ptr<table::Builder> buildL0Table(Skiplist* sl,
                                             std::span<const std::string> dropPrefixes,
                                             const table::Options& opts);

class Flusher {
 public:
  explicit Flusher(flushDeps deps);
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  ~Flusher();  // Wait

  // Starts the flusher's thread; later calls do nothing.
  void Start();
  // Waits for the flusher to end (after MemTables::FlushMutableAndCloseQueue).
  void Wait();

  // Builds `mt` into a level-0 table and adds it to level 0 (nothing for an empty memtable).
  // Errors: "error while creating table", the level's error.
  core::Error handleMemTableFlush(MemTable& mt);

 private:
  void run();

  flushDeps deps_;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace ketradb
