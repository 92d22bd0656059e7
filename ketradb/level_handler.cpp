/*
 * Keeps the list of tables of one level of the LSM tree and answers point lookups and iterator
 * requests from it. Level 0 holds tables in age order, newest last, whose key ranges may overlap;
 * deeper levels are sorted by smallest key with disjoint ranges, so a binary search finds the one
 * candidate. Readers take references under the shared lock and work on the tables after releasing
 * it. Writers change the list, its cached totals and the published count under the exclusive lock,
 * and give up references to removed tables only afterwards.
 */
#include "ketradb/level_handler.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "ketradb/base/bloom.h"
#include "ketradb/base/errors.h"
#include "ketradb/base/keys.h"
#include "ketradb/metrics.h"
#include "ketradb/options.h"
#include "ketradb/table/concat_iterator.h"
#include "ketradb/table/iterator.h"
#include "ketradb/table/table.h"

namespace ketradb {

namespace {

// Tables are matched by id and not by pointer, so a different object with the same id counts as
// the same table.
bool ContainsId(const std::vector<table::Table*>& tables, uint64_t id) {
  for (const table::Table* t : tables) {
    if (t->ID() == id) return true;
  }
  return false;
}

// Drops one reference on each table; the first error.
core::Error DecrRefAll(const std::vector<table::Table*>& tables) {
  core::Error first;
  for (table::Table* t : tables) {
    core::Error err = t->DecrRef();
    if (err && !first) first = std::move(err);
  }
  return first;
}

}  // namespace

// Formats 16 bytes to a line as offset, hex and printable text. For 18 bytes the second line
// starts with 00000010, shows two values and pads the other 14 places with blanks so that the text
// column lines up. Empty input gives an empty string.
std::string hexDump(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t line = 0; line < bytes.size(); line += 16) {
    out += Sprintf("%08zx  ", line);
    std::string ascii;
    for (size_t i = 0; i < 16; ++i) {
      if (line + i < bytes.size()) {
        // As a plain char, a byte of 0x80 or more could be negative and index before the start of
        // kDigits.
        const auto c = static_cast<unsigned char>(bytes[line + i]);
        out += kDigits[c >> 4];
        out += kDigits[c & 0xf];
        out += ' ';
        ascii += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
      } else {
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |" + ascii + "|\n";
  }
  return out;
}

levelHandler::levelHandler(const Options& opt, int level)
    : opt_(opt), level_(level), str_level_("l" + std::to_string(level)) {}

// Levels count from 0, so with MaxLevels at 7 the last one is level 6.
bool levelHandler::isLastLevel() const { return level_ == opt_.MaxLevels - 1; }

int64_t levelHandler::getTotalSize() const {
  std::shared_lock lock(mu_);
  return total_size_;
}

int64_t levelHandler::getTotalStaleSize() const {
  std::shared_lock lock(mu_);
  return total_stale_size_;
}

int levelHandler::numTables() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(tables_.size());
}

// Needs mu_ held exclusively. Each change to tables_ must be matched by a call with +1 or -1, as
// the size getters return these sums without walking the list.
void levelHandler::addTotalsLocked(const table::Table* t, int sign) {
  total_size_ += sign * static_cast<int64_t>(t->Size());
  total_stale_size_ += sign * static_cast<int64_t>(t->StaleDataSize());
}

void levelHandler::sortLocked() {
  if (level_ == 0) {
    std::sort(tables_.begin(), tables_.end(),
              [](const table::Table* a, const table::Table* b) { return a->ID() < b->ID(); });
  } else {
    std::sort(tables_.begin(), tables_.end(), [](const table::Table* a, const table::Table* b) {
      return CompareKeys(a->Smallest(), b->Smallest()) < 0;
    });
  }
}

// Adopts the references the tables already carry: unlike tryAddLevel0Table and replaceTables it
// does not call IncrRef.
void levelHandler::initTables(std::vector<table::Table*> tables) {
  std::unique_lock lock(mu_);
  tables_ = std::move(tables);
  published_.store(tables_.size(), std::memory_order_release);
  total_size_ = total_stale_size_ = 0;
  for (const table::Table* t : tables_) addTotalsLocked(t, +1);
  sortLocked();
}

// The limit check and the insertion share one lock, so two callers cannot both take the last
// place. With a limit of 15 the fifteenth table is accepted and the sixteenth refused; a refusal
// changes neither the list nor the table's references.
bool levelHandler::tryAddLevel0Table(table::Table* t) {
  std::unique_lock lock(mu_);
  if (static_cast<int>(tables_.size()) >= opt_.NumLevelZeroTablesStall) return false;
  tables_.push_back(t);
  published_.store(tables_.size(), std::memory_order_release);
  t->IncrRef();
  addTotalsLocked(t, +1);
  return true;
}

// Readers see either the old list or the new one, never a mix. New tables get their reference
// before removed ones lose theirs, so a table named in both lists stays alive throughout. Entries
// of toDel that are not in this level are ignored.
core::Error levelHandler::replaceTables(const std::vector<table::Table*>& toDel,
                                        const std::vector<table::Table*>& toAdd) {
  std::vector<table::Table*> removed;
  {
    std::unique_lock lock(mu_);
    std::vector<table::Table*> kept;
    kept.reserve(tables_.size() + toAdd.size());
    for (table::Table* t : tables_) {
      if (ContainsId(toDel, t->ID())) {
        addTotalsLocked(t, -1);
        removed.push_back(t);
      } else {
        kept.push_back(t);
      }
    }
    for (table::Table* t : toAdd) {
      t->IncrRef();
      addTotalsLocked(t, +1);
      kept.push_back(t);
    }
    tables_ = std::move(kept);
    published_.store(tables_.size(), std::memory_order_release);
    // Level 0 keeps its age order (the new tables are the newest); deeper levels key order.
    if (level_ != 0) {
      std::sort(tables_.begin(), tables_.end(), [](const table::Table* a, const table::Table* b) {
        return CompareKeys(a->Smallest(), b->Smallest()) < 0;
      });
    }
  }
  // Done after the lock is released, so work caused by giving up a last reference does not hold up
  // lookups.
  return DecrRefAll(removed);
}

core::Error levelHandler::deleteTables(const std::vector<table::Table*>& toDel) {
  std::vector<table::Table*> removed;
  {
    std::unique_lock lock(mu_);
    std::vector<table::Table*> kept;
    kept.reserve(tables_.size());
    for (table::Table* t : tables_) {
      if (ContainsId(toDel, t->ID())) {
        addTotalsLocked(t, -1);
        removed.push_back(t);
      } else {
        kept.push_back(t);
      }
    }
    // Filtering keeps the relative order, so no sort is needed at any level.
    tables_ = std::move(kept);
    published_.store(tables_.size(), std::memory_order_release);
  }
  return DecrRefAll(removed);
}

// Gives the half-open index range of tables that touch the two keys, both inclusive. With tables
// a-c, e-g and i-k, the range d to i gives {1, 3}, and d to d gives the empty {1, 1}. It relies on
// key order, so it does not suit level 0, and it takes no lock: the list must not change while the
// indexes are in use.
std::pair<int, int> levelHandler::overlappingTables(std::string_view leftKey,
                                                    std::string_view rightKey) const {
  if (leftKey.empty() || rightKey.empty()) return {0, 0};
  const auto left = std::partition_point(
      tables_.begin(), tables_.end(),
      [&](const table::Table* t) { return CompareKeys(t->Biggest(), leftKey) < 0; });
  const auto right = std::partition_point(
      tables_.begin(), tables_.end(),
      [&](const table::Table* t) { return CompareKeys(t->Smallest(), rightKey) <= 0; });
  return {static_cast<int>(left - tables_.begin()), static_cast<int>(right - tables_.begin())};
}

std::vector<table::Table*> levelHandler::tablesWithRefs() const {
  std::shared_lock lock(mu_);
  for (table::Table* t : tables_) t->IncrRef();
  // The returned copy is made before the lock is released. Each table in it carries a reference
  // that the caller has to drop.
  return tables_;
}

std::vector<table::Table*> levelHandler::getTableForKey(std::string_view key) const {
  std::shared_lock lock(mu_);
  std::vector<table::Table*> out;
  if (level_ == 0) {
    out.assign(tables_.rbegin(), tables_.rend());
  } else {
    const auto it = std::partition_point(
        tables_.begin(), tables_.end(),
        [&](const table::Table* t) { return CompareKeys(t->Biggest(), key) < 0; });
    // Only the upper bound was tested, so the table need not contain the key: with a-c and e-g,
    // key d yields the second one. A key above all ranges yields nothing.
    if (it != tables_.end()) out.push_back(*it);
  }
  for (table::Table* t : out) t->IncrRef();
  return out;
}

namespace {

// Adds 1 to the metrics counter `find` gives for `key`, found on the first call and kept in
// `slot` (counters are never removed).
void bump(std::atomic<std::atomic<int64_t>*>& slot, std::atomic<int64_t>& (*find)(std::string_view),
          std::string_view key) {
  // Two threads may both find the slot empty and look the counter up; both then store the same
  // pointer, so no lock is needed.
  std::atomic<int64_t>* c = slot.load(std::memory_order_acquire);
  if (c == nullptr) {
    c = &find(key);
    slot.store(c, std::memory_order_release);
  }
  c->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Returns the highest version found for the key in this level, or an empty ValueStruct. The result
// may still be no newer than newerThan, because tables are skipped by their own newest version:
// with newerThan at 50, a table reaching 80 is read even if it holds the key only at 40. The
// caller has to compare versions.
core::Result<ValueStruct> levelHandler::get(std::string_view key, std::string* buf,
                                            uint64_t newerThan) const {
  // Most levels of a young database are empty: they are passed over without their lock (a list
  // changed meanwhile reads as if the lookup had come before the change).
  if (published_.load(std::memory_order_acquire) == 0) return ValueStruct{};
  // The filters are probed by the key without its version, so one hash serves every table.
  const uint32_t hash = Hash(ParseKey(key));
  // The candidates, newest first, each with a reference. A table whose newest version is not
  // above the one the caller knows cannot change the answer (only a strictly newer version
  // replaces it), nor can one whose bloom filter rules the key out: both are passed over under
  // the lock, without a reference, a filter probe more or a block read.
  constexpr size_t kInline = 16;
  table::Table* inlineTables[kInline];
  std::vector<table::Table*> more;
  size_t n = 0;
  auto consider = [&](table::Table* t) {
    // A MaxVersion of 0 says nothing about the contents, so such a table is not skipped on that
    // ground.
    if (newerThan > 0 && t->MaxVersion() != 0 && t->MaxVersion() <= newerThan) return;
    if (t->DoesNotHave(hash)) {
      if (opt_.MetricsEnabled) bump(bloomHits_, LSMBloomHitsCounter, str_level_);
      return;
    }
    t->IncrRef();
    if (n < kInline) {
      inlineTables[n] = t;
    } else {
      more.push_back(t);
    }
    ++n;
  };
  {
    std::shared_lock lock(mu_);
    if (level_ == 0) {
      // Every table of level 0 is probed: their filters load together.
      if (tables_.size() > 1) {
        for (const table::Table* t : tables_) t->PrefetchFilter(hash);
      }
      for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) consider(*it);
    } else {
      const auto it = std::partition_point(
          tables_.begin(), tables_.end(),
          [&](const table::Table* t) { return CompareKeys(t->Biggest(), key) < 0; });
      if (it != tables_.end()) consider(*it);
    }
  }
  // The first 16 candidates sit in the array, which spares the usual lookup a heap allocation;
  // candidate 16 is more[0].
  auto tableAt = [&](size_t i) { return i < kInline ? inlineTables[i] : more[i - kInline]; };
  ValueStruct best;
  core::Error readErr;
  for (size_t i = 0; i < n; ++i) {
    table::Table* t = tableAt(i);
    // A version found in a newer table of this level rules out the older ones the same way.
    if (best.Version > newerThan && t->MaxVersion() != 0 && t->MaxVersion() <= best.Version) {
      continue;
    }
    if (opt_.MetricsEnabled) bump(lsmGets_, LSMGetsCounter, str_level_);
    table::Iterator it(t, 0);
    it.Seek(key);
    if (it.Valid()) {
      // Seek may stop at a following key when this one is absent, so a valid position alone is not
      // a match.
      if (SameKey(key, it.Key())) {
        const uint64_t version = ParseTs(it.Key());
        if (version > best.Version) {
          // Only the value's bytes are copied: *buf then holds exactly the value.
          ValueStruct v = it.Value();
          buf->assign(v.Value);
          v.Value = *buf;
          v.Version = version;
          best = v;
        }
      }
    } else if (core::Error err = it.Err()) {
      // An invalid iterator without an error just means the table has nothing at or after the key.
      readErr = std::move(err);
    }
    core::Error closeErr = it.Close();
    if (closeErr) opt_.Errorf("closing a table iterator: %s", closeErr.Message().c_str());
    if (readErr) break;
  }
  core::Error first;
  // Covers all n candidates, including those passed over or not reached after a read error, since
  // each got a reference in consider.
  for (size_t i = 0; i < n; ++i) {
    core::Error err = tableAt(i)->DecrRef();
    if (err && !first) first = std::move(err);
  }
  if (first) opt_.Errorf("releasing tables after a lookup: %s", first.Message().c_str());
  // A read error outweighs a version already found, because the table that failed could hold a
  // newer one.
  if (readErr) return core::Fail(std::move(readErr));
  return best;
}

void levelHandler::appendIterators(std::vector<std::unique_ptr<Iterator>>& out, bool reversed,
                                   const TableFilter& filter) const {
  const int opt = reversed ? table::REVERSED : 0;
  // Held until the iterators are built, so no table in the list can be removed and released in
  // between.
  std::shared_lock lock(mu_);
  if (level_ == 0) {
    for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) {
      if (!filter || filter(**it)) out.push_back((*it)->NewIterator(opt));
    }
    return;
  }
  std::vector<table::Table*> accepted;
  for (table::Table* t : tables_) {
    if (!filter || filter(*t)) accepted.push_back(t);
  }
  if (!accepted.empty()) {
    // Disjoint sorted ranges let one iterator walk the tables in turn, where level 0 needs one for
    // each table. If the filter accepts none, nothing is appended.
    out.push_back(std::make_unique<table::ConcatIterator>(std::move(accepted), opt));
  }
}

// Checks the order that the binary searches depend on; level 0 is exempt because its ranges may
// overlap. Neighbours must not even share a key: a-c followed by c-f fails. A table with a single
// key, smallest equal to biggest, passes.
core::Error levelHandler::validate() const {
  if (level_ == 0) return {};
  std::shared_lock lock(mu_);
  const int n = static_cast<int>(tables_.size());
  for (int j = 0; j < n; ++j) {
    const table::Table* t = tables_[j];
    if (j > 0) {
      const table::Table* prev = tables_[j - 1];
      if (CompareKeys(prev->Biggest(), t->Smallest()) >= 0) {
        return core::New(
            Sprintf("Inter: Biggest(j-1)[%llu] \n%s\n vs Smallest(j)[%llu]: \n%s\n: level=%d j=%d "
                    "numTables=%d",
                    static_cast<unsigned long long>(prev->ID()), hexDump(prev->Biggest()).c_str(),
                    static_cast<unsigned long long>(t->ID()), hexDump(t->Smallest()).c_str(),
                    level_, j, n));
      }
    }
    if (CompareKeys(t->Smallest(), t->Biggest()) > 0) {
      return core::New(Sprintf("Intra: \n%s\n vs \n%s\n: level=%d j=%d numTables=%d",
                               hexDump(t->Smallest()).c_str(), hexDump(t->Biggest()).c_str(),
                               level_, j, n));
    }
  }
  return {};
}

core::Error levelHandler::close() {
  std::vector<table::Table*> tables;
  {
    std::unique_lock lock(mu_);
    // Emptying the list first means later lookups find no tables, and a second close has nothing
    // to do and succeeds.
    tables.swap(tables_);
    published_.store(tables_.size(), std::memory_order_release);
    total_size_ = total_stale_size_ = 0;
  }
  core::Error first;
  // A failure does not stop the loop: the remaining tables are still closed, and the first error
  // is the one returned.
  for (table::Table* t : tables) {
    core::Error err = t->Close();
    if (err && !first) first = std::move(err);
  }
  if (first) return core::Wrap(std::move(first), "levelHandler.close: ");
  return {};
}

}  // namespace ketradb
