#pragma once
// The release wallet file: its encoding, its decoding and its durable replacement. Private to
// mchain (the form is documented in release_store.h).
//
// Thread safety: pure functions; callers serialise writes to one path.
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/mchain/wallet.h"

namespace mchain::internal {

// A file larger than this is refused when loading (the file holds one small entry per network).
inline constexpr size_t kMaxReleaseFileBytes = size_t{16} << 20;

// The file's bytes for `wallets`.
std::string EncodeReleaseFile(const WalletMap& wallets);

// The wallets of a file's bytes; an empty text is an empty map. Errors: "decode: <json error>";
// "wallet for <network quoted> has an empty name or address".
core::Result<WalletMap> DecodeReleaseFile(std::string_view bytes);

}  // namespace mchain::internal
