#pragma once
// Item: one key-value pair answered by a read: the user key, the version it was found at, its
// flags and expiry, and the stored value field (the value itself, or a value-log pointer whose
// value is loaded when asked for, or ahead of time by an iterator that prefetches values).
//
// Thread safety: an Item from Txn::Get is a plain value owned by the caller. An Item from an
// iterator belongs to the iterator: it stays valid until the iterator's next Next, Seek, Rewind
// or Close, and is used by the iterator's thread. Value may be called while the database that
// answered the read is open.
//
// An iterator's item may view its value field where the iterator read it (a memtable, a table
// block it holds a handle on) instead of owning a copy; a copy of the item always owns its
// bytes, so a copied item stays usable after the iterator moves on.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ketradb {

struct txnDeps;
class TxnIterator;

class Item {
 public:
  Item() = default;
  Item(std::string key, std::string vptr, uint64_t version, uint64_t expiresAt, uint8_t meta,
       uint8_t userMeta, const txnDeps* db)
      : key_(std::move(key)),
        vptr_(std::move(vptr)),
        version_(version),
        expiresAt_(expiresAt),
        meta_(meta),
        userMeta_(userMeta),
        db_(db) {}
  Item(const Item& o) { *this = o; }
  Item& operator=(const Item& o);
  Item(Item&&) noexcept = default;
  Item& operator=(Item&&) noexcept = default;

  // The user key (without version).
  std::string_view Key() const { return key_; }
  // A copy of the user key.
  std::string KeyCopy() const { return key_; }
  uint64_t Version() const { return version_; }
  // Unix seconds after which the value counts as absent; 0 = never.
  uint64_t ExpiresAt() const { return expiresAt_; }
  uint8_t UserMeta() const { return userMeta_; }
  // True when this version is a deletion marker, or its expiry (ExpiresAt, when set) has been
  // reached at `nowUnix`. Only iterators with AllVersions hand out such items.
  bool IsDeletedOrExpired(uint64_t nowUnix) const;
  // The engine's flag bits of the stored record.
  uint8_t meta() const { return meta_; }
  // The stored value field: the value, or a 12-byte value pointer.
  std::string_view valueField() const { return borrowed_ ? field_ : std::string_view(vptr_); }
  // The length of the value without loading it (the inline length, or the pointer's entry
  // length minus its framing for a value kept in the value log: an upper bound).
  int64_t EstimatedValueSize() const;

  // Calls fn with the value (valid only during fn) and returns fn's error, or the error of
  // loading a value kept in the value log (then fn is not called and the failure is logged
  // with every stored version of the key).
  core::Error Value(const std::function<core::Error(std::string_view)>& fn) const;
  // A copy of the value.
  core::Result<std::string> ValueCopy() const;

  // "key=<quoted key>, version=<version>, meta=<meta in hex>".
  std::string String() const;

 private:
  friend class TxnIterator;
  // Loads a value-log value into val_ (the iterator's prefetch); inline values need nothing.
  void prefetchValue();
  core::Error loadValue(const std::function<core::Error(std::string_view)>& fn) const;
  // Logs a failed value-log read and every stored version of the key.
  void logReadFailure(const core::Error& err) const;
  // The value field becomes a copy of `field`.
  void setField(std::string_view field);
  // The value field views `field`, which stays readable while `pin` is held (and the iterator
  // that read it is open).
  void borrowField(std::string_view field, std::shared_ptr<const void> pin);

  std::string key_;
  std::string vptr_;                 // the value field, unless borrowed_
  std::string_view field_;           // borrowed_: the value field, outside this item
  std::shared_ptr<const void> pin_;  // borrowed_: keeps field_ readable (may be null)
  bool borrowed_ = false;
  uint64_t version_ = 0;
  uint64_t expiresAt_ = 0;
  uint8_t meta_ = 0;
  uint8_t userMeta_ = 0;
  const txnDeps* db_ = nullptr;  // loads value-log values
  // Prefetch: status_ 1 once the value-log value was loaded into val_ (or failed with err_).
  std::string val_;
  core::Error err_;
  int status_ = 0;
};

}  // namespace ketradb
