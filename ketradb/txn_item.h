#pragma once
// Item: one key-value pair answered by a read: the user key, the version it was found at, its
// flags and expiry, and the stored value field (the value itself, or a value-log pointer that is
// loaded when asked for).
//
// Thread safety: a plain value owned by the reader; Value may run on any thread while the
// database that answered it is open.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ketradb {

struct txnDeps;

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

  // The user key (without version).
  std::string_view Key() const { return key_; }
  uint64_t Version() const { return version_; }
  uint64_t ExpiresAt() const { return expiresAt_; }
  uint8_t UserMeta() const { return userMeta_; }
  uint8_t meta() const { return meta_; }
  // The stored value field: the value, or a 12-byte value pointer.
  std::string_view valueField() const { return vptr_; }

  // Calls fn with the value (valid only during fn) and returns fn's error, or the error of
  // loading a value kept in the value log.
  core::Error Value(const std::function<core::Error(std::string_view)>& fn) const;
  // A copy of the value.
  core::Result<std::string> ValueCopy() const;

  // "key=<quoted key>, version=<version>, meta=<meta in hex>".
  std::string String() const;

 private:
  std::string key_;
  std::string vptr_;
  uint64_t version_ = 0;
  uint64_t expiresAt_ = 0;
  uint8_t meta_ = 0;
  uint8_t userMeta_ = 0;
  const txnDeps* db_ = nullptr;  // loads value-log values
};

}  // namespace ketradb
