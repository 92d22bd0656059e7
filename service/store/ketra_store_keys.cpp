/*
 * Composes engine keys by appending to a prefix, so that extractID with the same prefix undoes
 * recordKey, statusKey and sourceKey.
 */
#include "service/store/ketra_store_keys.h"

namespace bridge {

std::string recordKey(std::string_view id) {
  std::string k(kRecordPrefix);
  k += id;
  return k;
}

std::string statusPrefix(SwapStatus status) {
  std::string k(kStatusIndexPrefix);
  k += StatusText(status);
  k += ':';
  return k;
}

std::string statusKey(SwapStatus status, std::string_view id) { return statusPrefix(status) += id; }

std::string sourcePrefix(std::string_view network) {
  std::string k(kSourceIndexPrefix);
  k += network;
  k += ':';
  return k;
}

std::string sourceKey(std::string_view network, std::string_view id) {
  return sourcePrefix(network) += id;
}

std::string_view extractID(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return {};
  // The result is a view into the bytes of `key` and must not outlive them.
  return key.substr(prefix.size());
}

}  // namespace bridge
