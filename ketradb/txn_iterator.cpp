#include "ketradb/txn_iterator.h"

#include <algorithm>
#include <limits>

#include "ketradb/base/bloom.h"
#include "ketradb/base/keys.h"
#include "ketradb/base/meta.h"
#include "ketradb/metrics.h"
#include "ketradb/options.h"
#include "ketradb/table/concat_iterator.h"
#include "ketradb/table/iterator.h"
#include "ketradb/table/merge_iterator.h"
#include "ketradb/table/table.h"
#include "ketradb/txn.h"
#include "ketradb/txn_errors.h"

namespace ketradb {
namespace {

// The smallest byte string above every string that starts with `prefix`; empty when there is
// none (the prefix is all 0xFF bytes).
std::string prefixSuccessor(std::string_view prefix) {
  std::string s(prefix);
  while (!s.empty() && static_cast<uint8_t>(s.back()) == 0xFF) s.pop_back();
  if (!s.empty()) s.back() = static_cast<char>(static_cast<uint8_t>(s.back()) + 1);
  return s;
}

// Value fields longer than this are borrowed from table blocks instead of copied into items.
constexpr size_t kBorrowAbove = 128;

}  // namespace

int IteratorOptions::compareToPrefix(std::string_view key) const {
  std::string_view user = ParseKey(key);
  return user.substr(0, std::min(user.size(), Prefix.size())).compare(Prefix);
}

bool IteratorOptions::pickTable(const table::Table& t) const {
  if (t.MaxVersion() < SinceTs) return false;
  if (Prefix.empty()) return true;
  if (compareToPrefix(t.Smallest()) > 0) return false;
  if (compareToPrefix(t.Biggest()) < 0) return false;
  // The bloom filter holds the hashes of whole user keys.
  if (prefixIsKey && t.DoesNotHave(Hash(Prefix))) return false;
  return true;
}

std::unique_ptr<TxnIterator> Txn::NewIterator(IteratorOptions opt) {
  if (discarded_) core::Fatal(ErrDiscardedTxn.Message());
  return std::unique_ptr<TxnIterator>(new TxnIterator(this, std::move(opt)));
}

std::unique_ptr<TxnIterator> Txn::NewKeyIterator(std::string_view key, IteratorOptions opt) {
  if (!opt.Prefix.empty()) core::Fatal("opt.Prefix should be nil for NewKeyIterator.");
  opt.Prefix = key;
  opt.prefixIsKey = true;
  opt.AllVersions = true;
  return NewIterator(std::move(opt));
}

TxnIterator::TxnIterator(Txn* txn, IteratorOptions opt)
    : txn_(txn), readTs_(txn->ReadTs()), opt_(std::move(opt)) {
  const txnDeps& db = txn_->deps();
  NumIteratorsCreatedAdd(db.opt->MetricsEnabled, 1);
  txn_->incrIterators();
  if (db.isClosed && db.isClosed()) {
    err_ = ErrDBClosed;
    return;
  }
  std::vector<std::unique_ptr<Iterator>> list;
  if (auto pending = txn_->newPendingWritesIterator(opt_.Reverse)) {
    list.push_back(std::move(pending));
  }
  auto stored = db.reader->newIterators(
      opt_.Reverse, [this](const table::Table& t) { return opt_.pickTable(t); });
  if (!stored) {
    err_ = stored.error();
    for (auto& it : list) (void)it->Close();
    return;
  }
  counted_ = true;
  for (auto& it : *stored) {
    if (auto* t = dynamic_cast<const table::Iterator*>(it.get())) tableSources_.push_back(t);
    if (auto* c = dynamic_cast<const table::ConcatIterator*>(it.get())) {
      concatSources_.push_back(c);
    }
    list.push_back(std::move(it));
  }
  iitr_ = NewMergeIterator(std::move(list), opt_.Reverse);
}

uint64_t TxnIterator::now() const { return txn_->now(); }

std::unique_ptr<Item> TxnIterator::newItem() {
  if (waste_.empty()) return std::make_unique<ketradb::Item>();
  std::unique_ptr<ketradb::Item> item = std::move(waste_.back());
  waste_.pop_back();
  return item;
}

void TxnIterator::recycle(std::unique_ptr<ketradb::Item> item) {
  if (!item) return;
  if (item->borrowed_) item->borrowField({}, nullptr);  // a spare item holds no block
  waste_.push_back(std::move(item));
}

void TxnIterator::fill(ketradb::Item& item) const {
  std::string_view key = iitr_->Key();
  ValueStruct vs = iitr_->Value();
  item.key_.assign(ParseKey(key));
  // A value is viewed where the source keeps it rather than copied when that costs nothing (a
  // memtable), or when it is large (a table block: the item then holds a handle on the block;
  // for small values the copy costs less than the handle).
  switch (iitr_->PinValue(nullptr)) {
    case ValueLife::kUntilClosed:
      item.borrowField(vs.Value, nullptr);
      break;
    case ValueLife::kWhileHeld:
      if (vs.Value.size() > kBorrowAbove) {
        std::shared_ptr<const void> pin;
        (void)iitr_->PinValue(&pin);
        item.borrowField(vs.Value, std::move(pin));
        break;
      }
      [[fallthrough]];
    case ValueLife::kUntilMoved:
      item.setField(vs.Value);
      break;
  }
  item.version_ = ParseTs(key);
  item.expiresAt_ = vs.ExpiresAt;
  item.meta_ = vs.Meta;
  item.userMeta_ = vs.UserMeta;
  item.db_ = &txn_->deps();
  item.val_.clear();
  item.err_ = core::Error();
  item.status_ = 0;
}

bool TxnIterator::sourceFailed() {
  core::Error err;
  for (const table::Iterator* t : tableSources_) {
    if (err = t->Err(); err) break;
  }
  if (!err) {
    for (const table::ConcatIterator* c : concatSources_) {
      if (err = c->Err(); err) break;
    }
  }
  if (!err) return false;
  err_ = std::move(err);
  recycle(std::move(item_));
  while (!data_.empty()) {
    recycle(std::move(data_.front()));
    data_.pop_front();
  }
  return true;
}

bool TxnIterator::parseItem() {
  Iterator* mi = iitr_.get();
  std::string_view key = mi->Key();
  std::string_view user = ParseKey(key);
  const bool internal = user.starts_with(kInternalKeyPrefix);
  if (internal && !opt_.InternalAccess) {
    mi->Next();
    return false;
  }
  const uint64_t version = ParseTs(key);
  if (version > readTs_ || (opt_.SinceTs > 0 && version <= opt_.SinceTs)) {
    mi->Next();
    return false;
  }
  const txnDeps& db = txn_->deps();
  if (!internal && db.isBanned && db.isBanned(user)) {
    mi->Next();
    return false;
  }
  if (opt_.AllVersions) {
    std::unique_ptr<ketradb::Item> item = newItem();
    fill(*item);
    mi->Next();
    if (opt_.PrefetchValues) item->prefetchValue();
    data_.push_back(std::move(item));
    return true;
  }
  if (!opt_.Reverse) {
    // Only the newest visible version of a key counts; the older ones follow it.
    if (hasLastKey_ && user == lastKey_) {
      mi->Next();
      return false;
    }
    lastKey_.assign(user);
    hasLastKey_ = true;
  }
  // Reverse: the versions of one key come oldest first, so the item is refilled from every newer
  // visible version; a newer deletion or expiry hides the key.
  std::unique_ptr<ketradb::Item> item;
  for (;;) {
    const ValueStruct vs = mi->Value();
    // The clock is read only for values that can expire.
    if ((vs.Meta & kMetaDeleted) != 0 || (vs.ExpiresAt != 0 && now() >= vs.ExpiresAt)) {
      mi->Next();
      recycle(std::move(item));
      return false;
    }
    if (!item) item = newItem();
    fill(*item);
    mi->Next();
    if (!opt_.Reverse || !mi->Valid()) break;
    std::string_view next = mi->Key();
    if (ParseKey(next) != item->Key() || ParseTs(next) > readTs_) break;
  }
  if (opt_.PrefetchValues) item->prefetchValue();
  data_.push_back(std::move(item));
  return true;
}

// -1: the current key comes before the prefix's range in this iterator's direction (skip it),
// 0: inside it, 1: past it (stop).
static int prefixPosition(const IteratorOptions& opt, std::string_view key) {
  if (opt.Prefix.empty()) return 0;
  const int c = opt.compareToPrefix(key);
  if (c == 0) {
    if (opt.prefixIsKey && ParseKey(key).size() != opt.Prefix.size()) {
      return opt.Reverse ? -1 : 1;  // a longer key sorts after the prefix's own versions
    }
    return 0;
  }
  if (!opt.Reverse) return 1;
  return c > 0 ? -1 : 1;
}

bool TxnIterator::parseNext() {
  while (iitr_->Valid()) {
    const int pos = prefixPosition(opt_, iitr_->Key());
    if (pos > 0) return false;
    if (pos < 0) {
      iitr_->Next();
      continue;
    }
    if (parseItem()) return !sourceFailed();
  }
  return false;
}

void TxnIterator::prefetch() {
  // Without value prefetch only the current item is parsed: a Seek that reads one entry pays
  // for one.
  const int n = !opt_.PrefetchValues ? 1 : opt_.PrefetchSize > 1 ? opt_.PrefetchSize : 2;
  recycle(std::move(item_));
  int count = 0;
  bool more = true;
  while ((more = parseNext())) {
    if (++count >= n) break;
  }
  if (!more && sourceFailed()) return;
  if (!data_.empty()) {
    item_ = std::move(data_.front());
    data_.pop_front();
  }
}

void TxnIterator::Seek(std::string_view key) {
  if (closed_) return;
  if (!key.empty()) txn_->addReadKey(key);
  recycle(std::move(item_));
  while (!data_.empty()) {
    recycle(std::move(data_.front()));
    data_.pop_front();
  }
  hasLastKey_ = false;
  lastKey_.clear();
  if (!iitr_) return;    // the database was closed: Err() says so
  err_ = core::Error();  // a reposition reads the tables afresh
  if (!key.empty() && !opt_.Prefix.empty()) {
    // A sought key outside the prefix on the side the iterator comes from starts at the
    // prefix's first (reverse: last) key.
    const int c = key.substr(0, std::min(key.size(), opt_.Prefix.size())).compare(opt_.Prefix);
    if (opt_.Reverse ? c > 0 : c < 0) key = {};
  }
  if (!key.empty()) {
    iitr_->Seek(KeyWithTs(key, opt_.Reverse ? 0 : readTs_));
  } else if (opt_.Prefix.empty()) {
    iitr_->Rewind();
  } else if (!opt_.Reverse) {
    iitr_->Seek(KeyWithTs(opt_.Prefix, readTs_));
  } else if (opt_.prefixIsKey) {
    iitr_->Seek(KeyWithTs(opt_.Prefix, 0));
  } else {
    // The last key that starts with the prefix: just below the prefix's successor.
    std::string succ = prefixSuccessor(opt_.Prefix);
    if (succ.empty()) {
      iitr_->Rewind();
    } else {
      iitr_->Seek(KeyWithTs(succ, std::numeric_limits<uint64_t>::max()));
    }
  }
  prefetch();
}

bool TxnIterator::Valid() const {
  if (!item_) return false;
  if (opt_.prefixIsKey) return item_->Key() == opt_.Prefix;
  return item_->Key().starts_with(opt_.Prefix);
}

bool TxnIterator::ValidForPrefix(std::string_view prefix) const {
  return Valid() && item_->Key().starts_with(prefix);
}

const Item& TxnIterator::Item() {
  txn_->addReadKey(item_->Key());
  return *item_;
}

void TxnIterator::Next() {
  if (!item_) return;
  scanned_ += int64_t(item_->key_.size() + item_->val_.size() + item_->valueField().size() + 2);
  recycle(std::move(item_));
  if (!data_.empty()) {
    item_ = std::move(data_.front());
    data_.pop_front();
  }
  if (!parseNext() && sourceFailed()) return;
  if (!item_ && !data_.empty()) {
    item_ = std::move(data_.front());
    data_.pop_front();
  }
}

void TxnIterator::Close() {
  if (closed_) return;
  closed_ = true;
  recycle(std::move(item_));
  data_.clear();
  waste_.clear();
  tableSources_.clear();
  concatSources_.clear();
  const txnDeps& db = txn_->deps();
  if (iitr_) {
    if (core::Error err = iitr_->Close()) {
      db.opt->Errorf("closing an iterator: %s", err.Message().c_str());
    }
    iitr_.reset();
  }
  if (counted_) db.reader->iteratorClosed();
  txn_->decrIterators();
}

}  // namespace ketradb
