// The RocksDB adapter: a plain DB with the benchmark's common settings.
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>

#include <string>

#include "bench/engines/engine.h"

namespace bench {
namespace {

// An OK status maps to the default-constructed Error, which tests false, so OpenRocksdb can check
// the result directly in an if.
core::Error fromStatus(const rocksdb::Status& s) {
  return s.ok() ? core::Error() : core::Error::New("rocksdb: " + s.ToString());
}

class RocksCursor final : public Cursor {
 public:
  explicit RocksCursor(rocksdb::Iterator* it) : it_(it) {}
  void SeekToFirst() override { it_->SeekToFirst(); }
  void Seek(std::string_view key) override { it_->Seek(rocksdb::Slice(key.data(), key.size())); }
  bool Valid() const override { return it_->Valid(); }
  void Next() override { it_->Next(); }
  // The view points into memory the iterator owns, so it holds only until the cursor next moves or
  // is destroyed; value() copies its bytes out instead.
  std::string_view key() const override {
    rocksdb::Slice k = it_->key();
    return {k.data(), k.size()};
  }
  core::Error value(std::string* out) override {
    rocksdb::Slice v = it_->value();
    out->assign(v.data(), v.size());
    return {};
  }

 private:
  // RocksDB wants iterators released before their database closes, so a cursor must be destroyed
  // before the engine's Close().
  std::unique_ptr<rocksdb::Iterator> it_;
};

class RocksEngine final : public Engine {
 public:
  RocksEngine(rocksdb::DB* db, bool sync) : db_(db) { writeOpts_.sync = sync; }
  // Close() does nothing on a second call, so destroying an already closed engine is fine; an
  // error raised here has no caller to go to and is dropped.
  ~RocksEngine() override { (void)Close(); }

  core::Error Put(std::string_view key, std::string_view value) override {
    return fromStatus(db_->Put(writeOpts_, rocksdb::Slice(key.data(), key.size()),
                               rocksdb::Slice(value.data(), value.size())));
  }
  core::Result<bool> Get(std::string_view key, std::string* out) override {
    rocksdb::Status s =
        db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), out);
    // A missing key is an ordinary answer, false, and has to be picked out before the general
    // check, which would report it as a failure.
    if (s.IsNotFound()) return false;
    if (!s.ok()) return core::Fail(fromStatus(s));
    return true;
  }
  std::unique_ptr<Cursor> NewCursor(bool) override {
    return std::make_unique<RocksCursor>(db_->NewIterator(rocksdb::ReadOptions()));
  }
  core::Result<bool> CompactionPending() override {
    // Two 0-or-1 flags for queued work and two counts of running jobs; the first nonzero one ends
    // the loop. The four are read one after another, not as one snapshot.
    for (const char* p : {"rocksdb.compaction-pending", "rocksdb.num-running-compactions",
                          "rocksdb.mem-table-flush-pending", "rocksdb.num-running-flushes"}) {
      uint64_t v = 0;
      if (!db_->GetIntProperty(p, &v)) {
        return core::Fail(core::Error::New(std::string("rocksdb: no property ") + p));
      }
      if (v > 0) return true;
    }
    return false;
  }
  std::string LevelShape() override {
    std::string s;
    db_->GetProperty("rocksdb.levelstats", &s);
    return s;
  }
  core::Error Close() override {
    if (!db_) return {};
    core::Error err = fromStatus(db_->Close());
    // Dropping the handle marks the engine closed, so a repeated Close() returns success. The
    // other methods dereference db_ unchecked and must not be called after this.
    db_.reset();
    return err;
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
  rocksdb::WriteOptions writeOpts_;
};

}  // namespace

core::Result<std::unique_ptr<Engine>> OpenRocksdb(const EngineOptions& opt) {
  rocksdb::Options o;
  o.create_if_missing = true;
  o.write_buffer_size = size_t{64} << 20;
  o.compression = rocksdb::kSnappyCompression;
  rocksdb::BlockBasedTableOptions t;
  t.block_cache = rocksdb::NewLRUCache(size_t{256} << 20);
  // Ten filter bits per key give roughly 1% false positives, which spares most lookups of absent
  // keys a block read.
  t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10, false));
  // The factory copies t, so the cache and filter must be set before this call.
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  rocksdb::DB* db = nullptr;
  if (core::Error err = fromStatus(rocksdb::DB::Open(o, opt.dir, &db))) return core::Fail(err);
  return std::make_unique<RocksEngine>(db, opt.sync);
}

}  // namespace bench
