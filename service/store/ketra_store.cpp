/*
 * Keeps swaps as JSON records in the embedded engine and updates their index keys in the same
 * transaction. Create, Get and Patch reach the engine through whileOpen, whose shared lock makes
 * Close wait for them. In Create and Patch the retry loop lies outside whileOpen, so the lock is
 * free during back-off, and a Close in that gap makes the next attempt fail with the closed error.
 */
#include "service/store/ketra_store.h"

#include <algorithm>
#include <utility>

#include "internal/json/json.h"
#include "ketradb/db.h"
#include "service/store/ketra_store_keys.h"

namespace bridge {
namespace {

// The stored JSON form of `id`, or ErrKeyNotFound, or a read error.
core::Result<std::string> readRecord(ketradb::Txn& txn, std::string_view id) {
  auto item = txn.Get(recordKey(id));
  if (!item) return core::Fail(item.error());
  return item->ValueCopy();
}

// Whether `fn` holds exactly the function `f` (the default the settings start with).
template <class F, class Fn>
bool isDefault(const Fn& fn, F f) {
  // target gives null unless the held type is exactly F, so a lambda that merely calls the default
  // counts as injected. That errs on the side of locking.
  const F* held = fn.template target<F>();
  return held != nullptr && *held == f;
}

}  // namespace

core::Result<std::unique_ptr<KetraStore>> NewKetraStore(const std::string& dir,
                                                        KetraStoreSettings settings) {
  if (dir.empty()) return core::Fail(core::New("ketra_store: dir is required"));
  ketradb::Options opt =
      ketradb::DefaultOptions(dir).WithLogger(settings.engine_log).WithSyncWrites(true);
  // Runs last before Open so that it can override the logger and the sync setting chosen above.
  if (settings.tune_engine) settings.tune_engine(opt);
  auto db = ketradb::DB::Open(std::move(opt));
  if (!db) return core::Fail(core::Wrap(db.error(), "ketra_store: open " + dir + ": "));
  // Uses new directly because the constructor is private and std::make_unique could not call it.
  return std::unique_ptr<KetraStore>(new KetraStore(std::move(*db), std::move(settings)));
}

// sources_shared_ inspects the members, as the settings have been moved from by then. This depends
// on it being declared after clock_ and id_maker_. One injected function is enough to make it
// false.
KetraStore::KetraStore(std::unique_ptr<ketradb::DB> db, KetraStoreSettings settings)
    : db_(std::move(db)),
      clock_(std::move(settings.clock)),
      id_maker_(std::move(settings.id_maker)),
      retry_wait_(std::move(settings.retry_wait)),
      sources_shared_(isDefault<core::Time (*)()>(clock_, &core::Now) &&
                      isDefault<std::string (*)()>(id_maker_, &randSwapID)) {}

// A destructor cannot report a failure; callers who need the outcome call Close first.
KetraStore::~KetraStore() { (void)Close(); }

core::Error KetraStore::Close() {
  // Waits until the operations holding the shared side have finished.
  std::unique_lock lock(close_mu_);
  if (closed_) return close_err_;
  closed_ = true;
  if (db_) close_err_ = db_->Close();
  return close_err_;
}

core::Error KetraStore::closedError() { return ketradb::ErrDBClosed; }

// Patch calls this while holding close_mu_ shared, so the lock order is close_mu_, then mu_. Code
// holding mu_ must not go on to take close_mu_.
core::Time KetraStore::nowSafe() {
  if (sources_shared_) return clock_();
  std::lock_guard lock(mu_);
  return clock_();
}

core::Error KetraStore::Create(const core::Context& ctx, Swap* swap) {
  if (swap == nullptr) return core::New("ketra_store: nil swap");
  if (core::Error err = ctx.Err()) return err;
  {
    // Stays an empty lock when both sources are the defaults; otherwise it covers the id and the
    // time together.
    std::unique_lock<std::mutex> lock;
    if (!sources_shared_) lock = std::unique_lock(mu_);
    if (swap->ID.empty()) swap->ID = id_maker_();
    // A single reading, so a new record without a creation time gets equal CreatedAt and
    // UpdatedAt. These fields stay filled in the caller's swap even if storing fails later.
    const core::Time now = clock_();
    if (swap->CreatedAt.IsZero()) swap->CreatedAt = now;
    swap->UpdatedAt = now;
    if (swap->Status == SwapStatus::kUnset) swap->Status = SwapStatus::kUserDepositPending;
  }
  const Swap& s = *swap;
  // The record and its keys do not change between attempts: encoded once, before the first.
  auto text = json::Marshal(s);
  if (!text) return core::Wrap(text.error(), "ketra_store: marshal: ");
  const std::string key = recordKey(s.ID);
  const std::string status_key = statusKey(s.Status, s.ID);
  // Empty means there is no source network and hence no index key to write.
  const std::string source_key = s.SourceNetwork.empty() ? "" : sourceKey(s.SourceNetwork, s.ID);
  return withConflictRetry(
      ctx,
      [&] {
        return whileOpen([&](ketradb::DB& db) {
          return db.Update([&](ketradb::Txn& txn) -> core::Error {
            // The record key is the only key read: creators of distinct ids never conflict, two
            // creators of one id do (the later commit retries and finds the record).
            auto existing = txn.Get(key);
            if (existing) return core::New("ketra_store: duplicate id " + s.ID);
            // Only "not found" proves the id is free; after another read error, going on could
            // overwrite a record.
            if (!existing.error().Is(ketradb::ErrKeyNotFound)) return existing.error();
            if (core::Error err = txn.Set(key, *text)) return err;
            if (core::Error err = txn.Set(status_key, "")) return err;
            if (!source_key.empty()) {
              if (core::Error err = txn.Set(source_key, "")) return err;
            }
            return {};
          });
        });
      },
      retry_wait_);
}

core::Result<Swap> KetraStore::Get(const core::Context& ctx, std::string_view id) {
  if (core::Error err = ctx.Err()) return core::Fail(err);
  Swap out;
  core::Error err = whileOpen([&](ketradb::DB& db) {
    return db.View([&](ketradb::Txn& txn) -> core::Error {
      auto text = readRecord(txn, id);
      if (!text) {
        return text.error().Is(ketradb::ErrKeyNotFound) ? ErrSwapNotFound : text.error();
      }
      return json::Unmarshal(*text, &out);
    });
  });
  if (err) return core::Fail(err);
  return out;
}

// Each attempt decodes the record afresh and calls `change` again, so `change` must tolerate being
// repeated. It runs with close_mu_ held, so it must not call Close, which would wait for this very
// operation.
core::Result<Swap> KetraStore::Patch(const core::Context& ctx, std::string_view id,
                                     const SwapChange& change) {
  if (core::Error err = ctx.Err()) return core::Fail(err);
  Swap result;
  core::Error failed = withConflictRetry(
      ctx,
      [&] {
        return whileOpen([&](ketradb::DB& db) {
          return db.Update([&](ketradb::Txn& txn) -> core::Error {
            auto text = readRecord(txn, id);
            if (!text) {
              return text.error().Is(ketradb::ErrKeyNotFound) ? ErrSwapNotFound : text.error();
            }
            Swap next;
            if (core::Error err = json::Unmarshal(*text, &next)) {
              return core::Wrap(err, "ketra_store: unmarshal current: ");
            }
            // Saved before `change` runs, because the old index keys can be rebuilt only from the
            // old values.
            const SwapStatus old_status = next.Status;
            const std::string old_network = next.SourceNetwork;
            change(next);
            next.ID = std::string(id);  // the key and the record's id never part
            next.UpdatedAt = nowSafe();
            auto encoded = json::Marshal(next);
            if (!encoded) return core::Wrap(encoded.error(), "ketra_store: marshal: ");
            if (core::Error err = txn.Set(recordKey(id), *encoded)) return err;
            if (next.Status != old_status) {
              if (core::Error err = txn.Delete(statusKey(old_status, id))) return err;
              if (core::Error err = txn.Set(statusKey(next.Status, id), "")) return err;
            }
            // From empty to X only sets a key, from X to empty only deletes one, and from X to Y
            // does both.
            if (next.SourceNetwork != old_network) {
              if (!old_network.empty()) {
                if (core::Error err = txn.Delete(sourceKey(old_network, id))) return err;
              }
              if (!next.SourceNetwork.empty()) {
                if (core::Error err = txn.Set(sourceKey(next.SourceNetwork, id), "")) return err;
              }
            }
            // Assigned before the commit: a conflicting attempt's value is replaced by the next
            // attempt's, and it is discarded if the whole call fails.
            result = std::move(next);
            return {};
          });
        });
      },
      retry_wait_);
  if (failed) return core::Fail(failed);
  return result;
}

EngineFigures KetraStore::Figures() const {
  EngineFigures f;
  // Locks directly instead of using whileOpen, because a closed store yields zero figures here,
  // not an error.
  std::shared_lock lock(close_mu_);
  if (closed_ || !db_) return f;
  const ketradb::DBStats s = db_->Stats();
  for (const auto& l : s.Levels) {
    f.Levels.push_back({.Level = l.Level, .Tables = l.NumTables, .Bytes = l.Size});
  }
  // Takes the first entry as level 0; with no levels the count stays 0.
  if (!s.Levels.empty()) f.Level0Tables = s.Levels.front().NumTables;
  f.Level0StallTables = s.NumLevelZeroTablesStall;
  f.WriteStalls = s.L0Stalls;
  f.WriteStallMs = s.L0StallMs;
  f.ValueLogBytes = s.ValueLogBytes;
  f.CompactionsDone = s.CompactionsDone;
  return f;
}

}  // namespace bridge
