// The ketradb adapter: every Put is a one-key read-write transaction, every Get a read-only one.
#include <string>

#include "bench/engines/engine.h"
#include "ketradb/db.h"
#include "ketradb/txn_errors.h"

namespace bench {
namespace {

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
  std::unique_ptr<Cursor> NewCursor() override { return nullptr; }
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
  o.BloomFalsePositive = 0.01;
  if (opt.valueThreshold >= 0) o.ValueThreshold = opt.valueThreshold;
  core::Result<std::unique_ptr<ketradb::DB>> db = ketradb::DB::Open(std::move(o));
  if (!db) return core::Fail(db.error());
  return std::make_unique<KetraEngine>(std::move(*db));
}

}  // namespace bench
