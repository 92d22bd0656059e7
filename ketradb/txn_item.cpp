#include "ketradb/txn_item.h"

#include <cinttypes>
#include <cstdio>

#include "core/strings.h"
#include "ketradb/base/errors.h"
#include "ketradb/base/meta.h"
#include "ketradb/txn_deps.h"

namespace ketradb {

core::Error Item::Value(const std::function<core::Error(std::string_view)>& fn) const {
  if ((meta_ & kMetaValuePointer) == 0) return fn(vptr_);
  if (db_ == nullptr || !db_->readValue) {
    return Errorf("no value log to read the value of key %s", core::Quote(key_).c_str());
  }
  return db_->readValue(vptr_, fn);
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
  char tail[64];
  std::snprintf(tail, sizeof(tail), ", version=%" PRIu64 ", meta=%x", version_, unsigned(meta_));
  return "key=" + core::Quote(key_) + tail;
}

}  // namespace ketradb
