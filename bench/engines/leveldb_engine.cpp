// The LevelDB adapter: a plain DB with the benchmark's common settings.
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/engines/engine.h"

namespace bench {
namespace {

// An OK status becomes an empty Error, which tests false, so callers can write `if (err)`.
core::Error fromStatus(const leveldb::Status& s) {
  return s.ok() ? core::Error() : core::Error::New("leveldb: " + s.ToString());
}

// Owns the LevelDB iterator, which LevelDB requires to be deleted before its DB, so a cursor must
// be gone before the engine is closed.
class LevelCursor final : public Cursor {
 public:
  explicit LevelCursor(leveldb::Iterator* it) : it_(it) {}
  void SeekToFirst() override { it_->SeekToFirst(); }
  void Seek(std::string_view key) override { it_->Seek(leveldb::Slice(key.data(), key.size())); }
  bool Valid() const override { return it_->Valid(); }
  void Next() override { it_->Next(); }
  // The view points into memory the iterator holds, so it lasts only until the next move; value()
  // copies instead.
  std::string_view key() const override {
    leveldb::Slice k = it_->key();
    return {k.data(), k.size()};
  }
  core::Error value(std::string* out) override {
    leveldb::Slice v = it_->value();
    out->assign(v.data(), v.size());
    return {};
  }

 private:
  std::unique_ptr<leveldb::Iterator> it_;
};

class LevelEngine final : public Engine {
 public:
  LevelEngine(leveldb::DB* db, std::unique_ptr<leveldb::Cache> cache,
              std::unique_ptr<const leveldb::FilterPolicy> filter, bool sync)
      : cache_(std::move(cache)), filter_(std::move(filter)), db_(db) {
    writeOpts_.sync = sync;
  }
  // Close() may already have run; resetting the empty db_ again does nothing.
  ~LevelEngine() override { (void)Close(); }

  core::Error Put(std::string_view key, std::string_view value) override {
    return fromStatus(db_->Put(writeOpts_, leveldb::Slice(key.data(), key.size()),
                               leveldb::Slice(value.data(), value.size())));
  }
  core::Result<bool> Get(std::string_view key, std::string* out) override {
    leveldb::Status s =
        db_->Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()), out);
    // A missing key is a normal answer here, not an error; readmissing depends on that.
    if (s.IsNotFound()) return false;
    if (!s.ok()) return core::Fail(fromStatus(s));
    return true;
  }
  // The scan hint is ignored: both kinds of cursor use default read options.
  std::unique_ptr<Cursor> NewCursor(bool) override {
    return std::make_unique<LevelCursor>(db_->NewIterator(leveldb::ReadOptions()));
  }
  // LevelDB tells neither whether a compaction runs nor what it would pick: its rules (level 0
  // at 4 files, level L >= 1 above 10^L MiB) are applied to the file counts and sizes of its
  // stats report.
  core::Result<bool> CompactionPending() override {
    std::string stats = LevelShape();
    size_t line = stats.find("------\n");
    if (line == std::string::npos) return core::Fail(core::Error::New("leveldb: no stats"));
    // The match may start inside the dashed rule under the table's header, so the search goes on
    // to that line's end; p then stands at the first level row.
    const char* p = stats.c_str() + stats.find('\n', line) + 1;
    int level = 0, files = 0, used = 0;
    double mb = 0;
    // %n does not count towards the result, so a full row gives 3. The end of the text or a line
    // of another form ends the loop.
    while (std::sscanf(p, "%d %d %lf%n", &level, &files, &mb, &used) == 3) {
      if (level == 0 && files >= 4) return true;
      // The limit for level 1 stays 10 MiB; level 3 multiplies twice, giving 1000 MiB. Level 6 is
      // exempt below because it is the last level and has none to compact into.
      double limit = 10;
      for (int l = 1; l < level; ++l) limit *= 10;
      if (level >= 1 && level < 6 && mb > limit) return true;
      const char* next = std::strchr(p, '\n');
      if (next == nullptr) break;
      p = next + 1;
    }
    return false;
  }
  std::string LevelShape() override {
    std::string s;
    // If the property is unavailable, s stays empty and CompactionPending() fails with "no stats".
    db_->GetProperty("leveldb.stats", &s);
    return s;
  }
  core::Error Close() override {
    db_.reset();  // the DB uses the cache and the filter until here
    return {};
  }

 private:
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::DB> db_;
  leveldb::WriteOptions writeOpts_;
};

}  // namespace

core::Result<std::unique_ptr<Engine>> OpenLeveldb(const EngineOptions& opt) {
  std::unique_ptr<leveldb::Cache> cache(leveldb::NewLRUCache(size_t{256} << 20));
  std::unique_ptr<const leveldb::FilterPolicy> filter(leveldb::NewBloomFilterPolicy(10));
  leveldb::Options o;
  o.create_if_missing = true;
  o.write_buffer_size = size_t{64} << 20;
  o.compression = leveldb::kSnappyCompression;
  o.block_cache = cache.get();
  o.filter_policy = filter.get();
  leveldb::DB* db = nullptr;
  if (core::Error err = fromStatus(leveldb::DB::Open(o, opt.dir, &db))) return core::Fail(err);
  // Options holds raw pointers to the cache and filter; moving the unique_ptrs leaves both objects
  // in place, so the open DB's pointers stay good.
  return std::make_unique<LevelEngine>(db, std::move(cache), std::move(filter), opt.sync);
}

}  // namespace bench
