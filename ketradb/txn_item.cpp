/*
 * Resolves an item's stored value field to its value. An inline field is handed over directly,
 * while a value pointer goes through the database's readValue, either when Value is called or
 * earlier in prefetchValue, which leaves the outcome in val_ and err_ for Value to use. A failed
 * read is logged together with the stored versions of the key, found through a transaction opened
 * just for that.
 */
#include "ketradb/txn_item.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <span>

#include "core/strings.h"
#include "ketradb/base/errors.h"
#include "ketradb/base/meta.h"
#include "ketradb/base/value_pointer.h"
#include "ketradb/options.h"
#include "ketradb/oracle.h"
#include "ketradb/txn.h"
#include "ketradb/txn_deps.h"

namespace ketradb {

Item& Item::operator=(const Item& o) {
  if (this == &o) return *this;
  key_ = o.key_;
  vptr_.assign(o.valueField());  // a copy owns its bytes
  field_ = {};
  pin_.reset();
  borrowed_ = false;
  version_ = o.version_;
  expiresAt_ = o.expiresAt_;
  meta_ = o.meta_;
  userMeta_ = o.userMeta_;
  db_ = o.db_;
  // The prefetch outcome is copied too, so a copy of a prefetched item does not read the value log
  // again.
  val_ = o.val_;
  err_ = o.err_;
  status_ = o.status_;
  return *this;
}

void Item::setField(std::string_view field) {
  // Copying comes before the pin is dropped, so a field that views pinned bytes is still readable
  // here.
  vptr_.assign(field);
  field_ = {};
  pin_.reset();
  borrowed_ = false;
}

void Item::borrowField(std::string_view field, std::shared_ptr<const void> pin) {
  // Old bytes may remain in vptr_, but valueField ignores them while borrowed_ is set.
  field_ = field;
  pin_ = std::move(pin);
  borrowed_ = true;
}

bool Item::IsDeletedOrExpired(uint64_t nowUnix) const {
  // The qualifier is needed because the member of the same name hides the namespace function.
  return ketradb::IsDeletedOrExpired(meta_, expiresAt_, nowUnix);
}

int64_t Item::EstimatedValueSize() const {
  const std::string_view field = valueField();
  if ((meta_ & kMetaValuePointer) == 0) return int64_t(field.size());
  ValuePointer vp;
  if (!vp.Decode(std::span(reinterpret_cast<const uint8_t*>(field.data()), field.size()))) {
    // A pointer that does not decode counts as 0, the same answer as for an empty inline value.
    return 0;
  }
  return int64_t(vp.Len);
}

core::Error Item::Value(const std::function<core::Error(std::string_view)>& fn) const {
  // The flag test matters because prefetchValue also sets status_ for inline values but leaves
  // val_ empty. A failed prefetch returns its stored error on each call, without a retry.
  if (status_ == 1 && (meta_ & kMetaValuePointer) != 0) {
    if (err_) return err_;
    return fn(val_);
  }
  return loadValue(fn);
}

core::Error Item::loadValue(const std::function<core::Error(std::string_view)>& fn) const {
  if ((meta_ & kMetaValuePointer) == 0) return fn(valueField());
  if (db_ == nullptr || !db_->readValue) {
    return Errorf("no value log to read the value of key %s", core::Quote(key_).c_str());
  }
  bool called = false;
  core::Error err = db_->readValue(valueField(), [&](std::string_view v) {
    called = true;
    return fn(v);
  });
  // Once fn has run, the error may be its own, so it is not logged as a read failure.
  if (err && !called) logReadFailure(err);
  return err;
}

void Item::prefetchValue() {
  status_ = 1;
  if ((meta_ & kMetaValuePointer) == 0) return;  // the value field is the value
  err_ = loadValue([this](std::string_view v) {
    val_.assign(v);
    return core::Error();
  });
}

void Item::logReadFailure(const core::Error& err) const {
  // db_ is not checked here: loadValue, the caller, has already ruled out null.
  const Options& opt = *db_->opt;
  opt.Errorf("Unable to read: Key: %s, Version : %" PRIu64 ", meta: %u, userMeta: %u Error: %s",
             core::Quote(key_).c_str(), version_, unsigned(meta_), unsigned(userMeta_),
             err.Message().c_str());
  // Every stored version of the key, for whoever looks into the damage.
  std::unique_ptr<Txn> txn = db_->orc->isManaged()
                                 ? Txn::NewAt(*db_, std::numeric_limits<uint64_t>::max(), false)
                                 : std::make_unique<Txn>(*db_, false);
  IteratorOptions o;
  // The failing key may be an internal one, which the iterator would otherwise skip.
  o.InternalAccess = true;
  // Prefetching would load the same unreadable value again and re-enter this function through
  // loadValue.
  o.PrefetchValues = false;
  std::unique_ptr<TxnIterator> it = txn->NewKeyIterator(key_, o);
  for (it->Rewind(); it->Valid(); it->Next()) {
    const Item& item = it->Item();
    ValuePointer vp;
    if (item.meta_ & kMetaValuePointer) {
      const std::string_view field = item.valueField();
      (void)vp.Decode(std::span(reinterpret_cast<const uint8_t*>(field.data()), field.size()));
    }
    opt.Errorf("Key: %s, Version : %" PRIu64
               ", meta: %u, userMeta: %u valuePointer: {Fid:%u Len:%u Offset:%u}",
               core::Quote(item.key_).c_str(), item.version_, unsigned(item.meta_),
               unsigned(item.userMeta_), vp.Fid, vp.Len, vp.Offset);
  }
  // The iterator has to be closed before its transaction is discarded.
  it->Close();
}

core::Result<std::string> Item::ValueCopy() const {
  std::string out;
  core::Error err = Value([&](std::string_view v) {
    out.assign(v);
    return core::Error();
  });
  if (err) return core::Fail(err);
  return out;
}

std::string Item::String() const {
  // The longest tail is 39 characters plus the NUL: 10 for the version label, 20 digits, 7 for the
  // meta label and 2 hex digits. The key has no such bound and stays outside the buffer.
  char tail[64];
  std::snprintf(tail, sizeof(tail), ", version=%" PRIu64 ", meta=%x", version_, unsigned(meta_));
  return "key=" + core::Quote(key_) + tail;
}

}  // namespace ketradb
