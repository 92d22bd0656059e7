#include <optional>
#include <utility>

#include "core/strings.h"
#include "internal/json/json.h"
#include "internal/mchain/release_file_internal.h"

namespace mchain::internal {
namespace {

struct releaseFileOut {
  int Version = 1;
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
namespace {

void AppendNewline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

}  // namespace

std::string IndentJSON(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  bool just_opened = false;  // the previous byte opened an object or array
  for (char ch : compact) {
    if (in_string) {
      out.push_back(ch);
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    const bool closing = ch == '}' || ch == ']';
    if (just_opened) {
      just_opened = false;
      if (closing) {  // "{}" and "[]" stay on one line
        --depth;
        out.push_back(ch);
        continue;
      }
      AppendNewline(out, depth);
    }
    switch (ch) {
      case '"':
        in_string = true;
        out.push_back(ch);
        break;
      case '{':
      case '[':
        out.push_back(ch);
        ++depth;
        just_opened = true;
        break;
      case '}':
      case ']':
        --depth;
        AppendNewline(out, depth);
        out.push_back(ch);
        break;
      case ',':
        out.push_back(ch);
        AppendNewline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

std::string EncodeReleaseFile(const WalletMap& wallets) {
  return IndentJSON(json::Marshal(releaseFileOut{.Version = 1, .Wallets = &wallets}));
}

core::Result<WalletMap> DecodeReleaseFile(std::string_view bytes) {
  WalletMap out;
  if (bytes.empty()) return out;
  releaseFileIn file;
  if (core::Error err = json::Unmarshal(bytes, &file)) {
    return core::Fail(core::Wrap(err, "decode: "));
  }
  for (auto& [network, wallet] : file.Wallets) {
    if (!wallet) continue;
    if (wallet->Name.empty() || wallet->Address.empty()) {
      return core::Fail(
          core::New("wallet for " + core::Quote(network) + " has an empty name or address"));
    }
    out.emplace(network, std::move(*wallet));
  }
  return out;
}

}  // namespace mchain::internal
