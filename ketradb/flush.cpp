#include "ketradb/flush.h"

#include "ketradb/base/errors.h"
#include "ketradb/base/meta.h"
#include "ketradb/base/value_pointer.h"
#include "ketradb/key_registry.h"
#include "ketradb/levels.h"
#include "ketradb/memtable.h"
#include "ketradb/memtables.h"
#include "ketradb/options.h"
#include "ketradb/skiplist/skiplist.h"
#include "ketradb/table/filename.h"
#include "ketradb/table/options.h"
#include "ketradb/table/table.h"

namespace ketradb {

std::unique_ptr<table::Builder> buildL0Table(Skiplist* sl,
                                             std::span<const std::string> dropPrefixes,
                                             const table::Options& opts) {
  auto b = std::make_unique<table::Builder>(opts);
  auto it = sl->NewIterator();
  for (it.SeekToFirst(); it.Valid(); it.Next()) {
    std::string_view key = it.Key();
    bool drop = false;
    for (const auto& p : dropPrefixes) drop = drop || key.starts_with(p);
    if (drop) continue;
    ValueStruct v = it.Value();
    uint32_t len = 0;
    if (v.Meta & kMetaValuePointer) {
      ValuePointer vp;
      if (vp.Decode(std::span(reinterpret_cast<const uint8_t*>(v.Value.data()), v.Value.size()))) {
        len = vp.Len;
      }
    }
    b->Add(key, v, len);
  }
  return b;
}

Flusher::Flusher(flushDeps deps) : deps_(std::move(deps)) {}

Flusher::~Flusher() { Wait(); }

void Flusher::Start() {
  if (std::exchange(started_, true)) return;
  thread_ = std::thread([this] { run(); });
}

void Flusher::Wait() {
  if (thread_.joinable()) thread_.join();
}

void Flusher::run() {
  const Options& opt = *deps_.opt;
  while (MemTable* mt = deps_.memtables->NextToFlush()) {
    for (;;) {
      auto err = handleMemTableFlush(*mt);
      if (!err) break;
      if (err.Is(ErrDBClosed)) {
        // Closing: what is left stays in its memtable logs for the next open.
        opt.Infof("memtable flush stopped: the database is closing");
        deps_.memtables->FlusherStopped();
        return;
      }
      if (deps_.closing && deps_.closing()) {
        opt.Errorf("error flushing memtable to disk: %s; the database is closing, its log is kept",
                   err.Message().c_str());
        deps_.memtables->FlusherStopped();
        return;
      }
      opt.Errorf("error flushing memtable to disk: %s, retrying", err.Message().c_str());
      if (deps_.sleep) {
        deps_.sleep(std::chrono::seconds(1));
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      if (deps_.closing && deps_.closing()) {  // closed while waiting: the log is kept
        deps_.memtables->FlusherStopped();
        return;
      }
    }
    deps_.memtables->Flushed(mt);
  }
}

core::Error Flusher::handleMemTableFlush(MemTable& mt) {
  const Options& opt = *deps_.opt;
  std::shared_ptr<const DataKey> dk;
  if (deps_.registry != nullptr) {
    auto k = deps_.registry->LatestDataKey();
    if (!k) return k.error();
    dk = std::move(*k);
  }
  table::Options topt = table::BuildTableOptions(opt, std::move(dk), deps_.blockCache,
                                                 deps_.indexCache, deps_.allocPool);
  std::unique_ptr<table::Builder> b = buildL0Table(mt.sl(), {}, topt);
  if (b->Empty()) return {};
  const uint64_t id = deps_.lc->reserveFileID();
  core::Result<table::Table*> t = opt.InMemory
                                      ? table::Table::OpenInMemory(b->Finish(), id, topt)
                                      : table::Table::Create(table::NewFilename(id, opt.Dir), *b);
  if (!t) return WrapText(t.error(), "error while creating table");
  auto err = deps_.lc->addLevel0Table(*t);
  if (err.Is(ErrDBClosed)) {
    // Closed while level 0 was full: the manifest may already name the table, so its file stays
    // (the memtable's log stays too; replaying it next time writes the same versions again).
    (void)(*t)->Close();
    return err;
  }
  // The level holds its own reference; a table the level refused goes (with its file) here.
  auto derr = (*t)->DecrRef();
  if (err) return err;
  // Added: a retry would add the memtable twice, so a failed release is only logged.
  if (derr)
    opt.Errorf("while releasing level-0 table %llu: %s", static_cast<unsigned long long>(id),
               derr.Message().c_str());
  return {};
}

}  // namespace ketradb
