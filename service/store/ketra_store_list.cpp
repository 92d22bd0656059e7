// KetraStore::List: a walk of one index (or of the records) in one read-only transaction.
#include <algorithm>
#include <string>
#include <utility>

#include "internal/json/json.h"
#include "ketradb/db.h"
#include "service/store/ketra_store.h"
#include "service/store/ketra_store_keys.h"

namespace bridge {

core::Result<std::vector<Swap>> KetraStore::List(const core::Context& ctx,
                                                 const SwapFilter& filter) {
  if (core::Error err = ctx.Err()) return core::Fail(err);
  // The status index when a status is asked for, else the source index when a network is,
  // else the records themselves.
  std::string prefix;
  if (filter.Status) {
    prefix = statusPrefix(*filter.Status);
  } else if (!filter.SourceNetwork.empty()) {
    prefix = sourcePrefix(filter.SourceNetwork);
  } else {
    prefix = std::string(kRecordPrefix);
  }
  const bool walking_records = !filter.Status && filter.SourceNetwork.empty();

  // Matches ranked newest first, ties in walk (id) order; with a limit only the first `limit`
  // are kept, in a heap whose top is the last of them.
  struct Ranked {
    Swap swap;
    size_t seen;
  };
  auto before = [](const Ranked& a, const Ranked& b) {
    if (b.swap.CreatedAt.Before(a.swap.CreatedAt)) return true;
    if (a.swap.CreatedAt.Before(b.swap.CreatedAt)) return false;
    return a.seen < b.seen;
  };
  const size_t limit = filter.Limit > 0 ? static_cast<size_t>(filter.Limit) : 0;
  std::vector<Ranked> ranked;
  auto keep = [&](Swap s, size_t seen) {
    Ranked r{std::move(s), seen};
    if (limit == 0) {
      ranked.push_back(std::move(r));
    } else if (ranked.size() < limit) {
      ranked.push_back(std::move(r));
      std::push_heap(ranked.begin(), ranked.end(), before);
    } else if (before(r, ranked.front())) {
      std::pop_heap(ranked.begin(), ranked.end(), before);
      ranked.back() = std::move(r);
      std::push_heap(ranked.begin(), ranked.end(), before);
    }
  };

  core::Error err = whileOpen([&](ketradb::DB& db) {
    return db.View([&](ketradb::Txn& txn) -> core::Error {
      ketradb::IteratorOptions io = ketradb::DefaultIteratorOptions();
      io.PrefetchValues = false;
      io.Prefix = prefix;
      std::unique_ptr<ketradb::TxnIterator> it = txn.NewIterator(io);
      core::Error failed;
      size_t seen = 0;
      for (it->Seek(prefix); it->ValidForPrefix(prefix); it->Next()) {
        const ketradb::Item& item = it->Item();
        const std::string id(extractID(item.Key(), prefix));
        if (id.empty()) continue;
        core::Result<std::string> text;
        if (walking_records) {
          text = item.ValueCopy();  // the record itself, at the same snapshot
        } else {
          auto found = txn.Get(recordKey(id));
          if (!found) {
            if (found.error().Is(ketradb::ErrKeyNotFound)) continue;
            failed = found.error();
            break;
          }
          text = found->ValueCopy();
        }
        if (!text) {
          failed = text.error();
          break;
        }
        Swap s;
        if (core::Error bad = json::Unmarshal(*text, &s)) {
          failed = core::Wrap(bad, "ketra_store: unmarshal " + id + ": ");
          break;
        }
        if (filter.Status && s.Status != *filter.Status) continue;
        if (!filter.SourceNetwork.empty() && s.SourceNetwork != filter.SourceNetwork) continue;
        keep(std::move(s), seen++);
      }
      if (!failed) failed = it->Err();
      it->Close();
      return failed;
    });
  });
  if (err) return core::Fail(err);

  if (limit != 0) {
    std::sort_heap(ranked.begin(), ranked.end(), before);
  } else {
    std::stable_sort(ranked.begin(), ranked.end(), before);
  }
  std::vector<Swap> out;
  out.reserve(ranked.size());
  for (Ranked& r : ranked) out.push_back(std::move(r.swap));
  return out;
}

}  // namespace bridge
