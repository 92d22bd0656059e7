// The ketradb adapter, on the engine's public header only: every Put is a one-key read-write
// transaction, every Get a read-only one.
#include <string>

#include "bench/engines/engine.h"
#include "ketradb/db.h"

namespace bench {
namespace {

// A read-only transaction and an iterator over it (values read ahead only for scans).
class KetraCursor final : public Cursor {
 public:
  KetraCursor(std::unique_ptr<ketradb::Txn> txn, bool scan) : txn_(std::move(txn)) {
    ketradb::IteratorOptions o = ketradb::DefaultIteratorOptions();
    o.PrefetchValues = scan;
    it_ = txn_->NewIterator(o);
  }
  ~KetraCursor() override { it_->Close(); }  // before the transaction ends
  void SeekToFirst() override { it_->Rewind(); }
  void Seek(std::string_view key) override { it_->Seek(key); }
  bool Valid() const override { return it_->Valid(); }
  void Next() override { it_->Next(); }
  std::string_view key() const override { return it_->Item().Key(); }
  core::Error value(std::string* out) override {
    return it_->Item().Value([out](std::string_view v) {
      out->assign(v);
      return core::Error();
    });
  }

 private:
  std::unique_ptr<ketradb::Txn> txn_;
  std::unique_ptr<ketradb::TxnIterator> it_;
};

class KetraEngine final : public Engine {
 public:
  explicit KetraEngine(std::unique_ptr<ketradb::DB> db) : db_(std::move(db)) {}
  ~KetraEngine() override { (void)Close(); }

  core::Error Put(std::string_view key, std::string_view value) override {
    std::unique_ptr<ketradb::Txn> txn = db_->NewTransaction(true);
    if (core::Error err = txn->Set(key, value)) return err;
    return txn->Commit();
  }
  core::Result<bool> Get(std::string_view key, std::string* out) override {
    std::unique_ptr<ketradb::Txn> txn = db_->NewTransaction(false);
    core::Result<ketradb::Item> item = txn->Get(key);
    if (!item) {
      if (item.error().Is(ketradb::ErrKeyNotFound)) return false;
      return core::Fail(item.error());
    }
    core::Error err = item->Value([out](std::string_view v) {
      out->assign(v);
      return core::Error();
    });
    if (err) return core::Fail(err);
    return true;
  }
  std::unique_ptr<Cursor> NewCursor(bool scan) override {
    return std::make_unique<KetraCursor>(db_->NewTransaction(false), scan);
  }
  core::Result<bool> CompactionPending() override {
    const ketradb::DBStats s = db_->Stats();
    return s.CompactionsRunning > 0 || s.CompactionsPending > 0;
  }
  std::string LevelShape() override { return db_->LevelsToString(); }
  core::Error Close() override {
    if (!db_) return {};
    core::Error err = db_->Close();
    db_.reset();
    return err;
  }

 private:
  std::unique_ptr<ketradb::DB> db_;
};

}  // namespace

core::Result<std::unique_ptr<Engine>> OpenKetradb(const EngineOptions& opt) {
  ketradb::Options o = ketradb::DefaultOptions(opt.dir);
  o.Logger = nullptr;
  o.SyncWrites = opt.sync;
  o.Compression = ketradb::options::CompressionType::kSnappy;
  o.MemTableSize = int64_t{64} << 20;
  o.BlockCacheSize = int64_t{256} << 20;
  // The filter's bits per key are ceil(log2(1 / BloomFalsePositive)): 0.001 gives 10 bits and
  // 6 probes, the peers' 10-bit filter (the default 0.01 gives 7 bits and 4 probes).
  o.BloomFalsePositive = 0.001;
  if (opt.valueThreshold >= 0) o.ValueThreshold = opt.valueThreshold;
  core::Result<std::unique_ptr<ketradb::DB>> db = ketradb::DB::Open(std::move(o));
  if (!db) return core::Fail(db.error());
  return std::make_unique<KetraEngine>(std::move(*db));
}

}  // namespace bench
