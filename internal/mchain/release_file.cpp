/*
 * Converts release wallets between a WalletMap and the JSON bytes of their file, in memory only.
 * Writing and reading use separate structs, tied to the JSON keys through json::Fields: the one
 * for output points at the caller's map and adds the version, the one for input owns its entries
 * and allows null wallets.
 */
#include <optional>
#include <utility>

#include "core/strings.h"
#include "internal/json/json.h"
#include "internal/mchain/release_file_internal.h"

namespace mchain::internal {
namespace {

struct releaseFileOut {
  int Version = 1;
  // Borrowed from the caller of EncodeReleaseFile, which needs it only until Marshal returns.
  const WalletMap* Wallets = nullptr;
};

struct releaseFileIn {
  std::map<std::string, std::optional<Wallet>> Wallets;
};

}  // namespace
}  // namespace mchain::internal

template <>
struct json::Fields<mchain::internal::releaseFileOut> {
  using T = mchain::internal::releaseFileOut;
  static constexpr std::string_view kName = "releaseFile";
  static constexpr auto kList =
      std::make_tuple(json::Field("version", &T::Version), json::Field("wallets", &T::Wallets));
};

template <>
struct json::Fields<mchain::internal::releaseFileIn> {
  using T = mchain::internal::releaseFileIn;
  static constexpr std::string_view kName = "releaseFile";
  static constexpr auto kList = std::make_tuple(json::Field("wallets", &T::Wallets));
};

namespace mchain::internal {

std::string EncodeReleaseFile(const WalletMap& wallets) {
  return json::Indent(json::Marshal(releaseFileOut{.Version = 1, .Wallets = &wallets}));
}

core::Result<WalletMap> DecodeReleaseFile(std::string_view bytes) {
  WalletMap out;
  // Without this an empty file would be a JSON parse error.
  if (bytes.empty()) return out;
  releaseFileIn file;
  if (core::Error err = json::Unmarshal(bytes, &file)) {
    return core::Fail(core::Wrap(err, "decode: "));
  }
  for (auto& [network, wallet] : file.Wallets) {
    if (!wallet) continue;
    // One incomplete entry refuses the whole file. If it were skipped, the store would take the
    // network as new, mint another wallet and write the file without the old entry.
    if (wallet->Name.empty() || wallet->Address.empty()) {
      return core::Fail(
          core::New("wallet for " + core::Quote(network) + " has an empty name or address"));
    }
    out.emplace(network, std::move(*wallet));
  }
  return out;
}

}  // namespace mchain::internal
