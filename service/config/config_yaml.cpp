// The YAML schema of the catalogue file and its reader.
//
// The reader walks the parsed document along the schema only (never deeper than the records
// nest), so a document's own nesting, aliases or size cannot make it recurse or loop; the
// parser's own depth guard bounds the parse. Every mismatch is an error naming the line, the
// column and the key path; nothing is thrown past ParseConfig.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/strings.h"
#include "service/config/config.h"

namespace bridge {
namespace {

// The YAML keys of each record, matched exactly. (json::Field is used as a plain key/member pair.)
template <class T>
struct YamlFields;

template <>
struct YamlFields<Brand> {
  static constexpr auto kList = std::make_tuple(
      json::Field("name", &Brand::Name), json::Field("title", &Brand::Title),
      json::Field("logoUrl", &Brand::LogoURL), json::Field("iconUrl", &Brand::IconURL),
      json::Field("brandHost", &Brand::BrandHost));
};

template <>
struct YamlFields<Network> {
  using N = Network;
  static constexpr auto kList = std::make_tuple(
      json::Field("internalName", &N::InternalName), json::Field("displayName", &N::DisplayName),
      json::Field("nativeCurrency", &N::NativeCurrency), json::Field("isTestnet", &N::IsTestnet),
      json::Field("isFeatured", &N::IsFeatured), json::Field("logo", &N::Logo),
      json::Field("chainId", &N::ChainID), json::Field("type", &N::Type),
      json::Field("avgCompletion", &N::AvgCompletion),
      json::Field("txExplorerTpl", &N::TxExplorerTpl),
      json::Field("addrExplorerTpl", &N::AddrExplorerTpl), json::Field("status", &N::Status));
};

template <>
struct YamlFields<Token> {
  using T = Token;
  static constexpr auto kList = std::make_tuple(
      json::Field("asset", &T::Asset), json::Field("name", &T::Name), json::Field("logo", &T::Logo),
      json::Field("decimals", &T::Decimals), json::Field("contract", &T::Contract),
      json::Field("network", &T::Network), json::Field("status", &T::Status),
      json::Field("isDepositEnabled", &T::IsDepositEnabled),
      json::Field("isWithdrawalEnabled", &T::IsWithdrawalEnabled),
      json::Field("isRefuelEnabled", &T::IsRefuelEnabled));
};

template <>
struct YamlFields<Caps> {
  static constexpr auto kList =
      std::make_tuple(json::Field("minUSD", &Caps::MinUSD), json::Field("maxUSD", &Caps::MaxUSD));
};

template <>
struct YamlFields<Limits> {
  static constexpr auto kList =
      std::make_tuple(json::Field("minUSD", &Limits::MinUSD),
                      json::Field("maxUSD", &Limits::MaxUSD), json::Field("per", &Limits::Per));
};

template <>
struct YamlFields<Exchange> {
  using E = Exchange;
  static constexpr auto kList = std::make_tuple(
      json::Field("internalName", &E::InternalName), json::Field("displayName", &E::DisplayName),
      json::Field("logo", &E::Logo), json::Field("url", &E::URL));
};

template <>
struct YamlFields<Config> {
  using C = Config;
  static constexpr auto kList =
      std::make_tuple(json::Field("brand", &C::Brand), json::Field("networks", &C::Networks),
                      json::Field("tokens", &C::Tokens), json::Field("limits", &C::Limits),
                      json::Field("exchanges", &C::Exchanges));
};

template <class T>
concept YamlRecord = requires {
  YamlFields<T>::kList;
};

// "line L, column C: " (1-based) for a known place in the document, else nothing.
std::string Where(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ": ";
}

// Scalars quoted in messages are cut to this many bytes.
constexpr size_t kMaxQuotedScalar = 64;

std::string Describe(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      if (s.size() <= kMaxQuotedScalar) return core::Quote(s);
      return core::Quote(std::string_view(s).substr(0, kMaxQuotedScalar)) + "...";
    }
    default:
      return "nothing";
  }
}

// A plain (unquoted, untagged) scalar, or one explicitly tagged with `core_tag` (e.g. "int"):
// only these are read as booleans or numbers; a quoted "true" stays a text.
bool IsPlainOr(const YAML::Node& n, std::string_view core_tag) {
  if (!n.IsScalar()) return false;
  const std::string& tag = n.Tag();
  return tag == "?" || tag == std::string("tag:yaml.org,2002:").append(core_tag);
}

// Decimal, 0x hexadecimal or 0o octal integer text with an optional sign.
bool ParseInt(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X' || s[1] == 'o')) {
    base = s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (u > kMaxPositive + (neg ? 1 : 0)) return false;
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

// Finite decimal number text (exponent allowed) with an optional sign.
bool ParseFiniteFloat(std::string_view s, double* out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Walks a document into the schema's records, stopping at the first mismatch. A null node
// (an absent value, "~" or "null") leaves its target as it is everywhere.
class Reader {
 public:
  const core::Error& err() const { return err_; }

  bool Read(const YAML::Node& n, std::string* out) {
    if (n.IsNull()) return true;
    if (!n.IsScalar()) return Fail(n, "expected a text, got " + Describe(n));
    *out = n.Scalar();
    return true;
  }

  bool Read(const YAML::Node& n, bool* out) {
    if (n.IsNull()) return true;
    if (!IsPlainOr(n, "bool") || !YAML::convert<bool>::decode(n, *out)) {
      return Fail(n, "expected a boolean, got " + Describe(n));
    }
    return true;
  }

  bool Read(const YAML::Node& n, int64_t* out) {
    if (n.IsNull()) return true;
    if (!IsPlainOr(n, "int") || !ParseInt(n.Scalar(), out)) {
      return Fail(n, "expected an integer, got " + Describe(n));
    }
    return true;
  }

  bool Read(const YAML::Node& n, double* out) {
    if (n.IsNull()) return true;
    if (!(IsPlainOr(n, "float") || IsPlainOr(n, "int")) || !ParseFiniteFloat(n.Scalar(), out)) {
      return Fail(n, "expected a finite number, got " + Describe(n));
    }
    return true;
  }

  template <class T>
  bool Read(const YAML::Node& n, std::optional<T>* out) {
    if (n.IsNull()) return true;
    if (!out->has_value()) out->emplace();
    return Read(n, &**out);
  }

  template <class T>
  bool Read(const YAML::Node& n, std::vector<T>* out) {
    if (n.IsNull()) return true;
    if (!n.IsSequence()) return Fail(n, "expected a sequence, got " + Describe(n));
    out->clear();
    size_t i = 0;
    for (const YAML::Node& e : n) {
      path_.push_back("[" + std::to_string(i++) + "]");
      out->emplace_back();
      if (!Read(e, &out->back())) return false;
      path_.pop_back();
    }
    return true;
  }

  template <class T>
  bool Read(const YAML::Node& n, std::map<std::string, T>* out) {
    return ReadMapping(n, [&](const std::string& key, const YAML::Node& value) {
      path_.push_back("[" + core::Quote(key) + "]");
      if (!Read(value, &(*out)[key])) return false;
      path_.pop_back();
      return true;
    });
  }

  template <YamlRecord T>
  bool Read(const YAML::Node& n, T* out) {
    return ReadMapping(n, [&](const std::string& key, const YAML::Node& value) {
      bool ok = true;  // unknown keys are ignored
      std::apply(
          [&](const auto&... f) {
            (void)((key == f.key && ((ok = ReadField(f, value, out)), true)) || ...);
          },
          YamlFields<T>::kList);
      return ok;
    });
  }

 private:
  template <class C, class M, class T>
  bool ReadField(const json::FieldSpec<C, M>& f, const YAML::Node& value, T* out) {
    path_.push_back((path_.empty() ? "" : ".") + std::string(f.key));
    if (!Read(value, &(out->*(f.member)))) return false;
    path_.pop_back();
    return true;
  }

  // Calls `member(key, value)` for each entry of mapping `n` in document order, refusing keys
  // that are not texts and keys given twice. A null `n` reads as an empty mapping.
  template <class Fn>
  bool ReadMapping(const YAML::Node& n, const Fn& member) {
    if (n.IsNull()) return true;
    if (!n.IsMap()) return Fail(n, "expected a mapping, got " + Describe(n));
    std::unordered_map<std::string, int> seen;  // key -> its line
    for (const auto& kv : n) {
      const YAML::Node& key = kv.first;
      if (!key.IsScalar()) return Fail(key, "mapping key must be a text, got " + Describe(key));
      auto [it, inserted] = seen.emplace(key.Scalar(), key.Mark().line + 1);
      if (!inserted) {
        return Fail(key, "mapping key " + Describe(key) + " already defined at line " +
                             std::to_string(it->second));
      }
      if (!member(key.Scalar(), kv.second)) return false;
    }
    return true;
  }

  bool Fail(const YAML::Node& n, const std::string& what) {
    std::string msg = Where(n.Mark());
    for (const std::string& p : path_) msg += p;
    if (!path_.empty()) msg += ": ";
    err_ = core::New(msg + what);
    return false;
  }

  std::vector<std::string> path_;  // "networks", "[0]", ".isTestnet"
  core::Error err_;
};

}  // namespace

core::Result<Config> ParseConfig(std::string_view text) {
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    Config cfg;
    Reader r;
    if (!r.Read(doc, &cfg)) return core::Fail(r.err());
    return cfg;
  } catch (const YAML::Exception& e) {
    return core::Fail(core::New(Where(e.mark) + e.msg));
  } catch (const std::exception& e) {
    return core::Fail(core::New(std::string("cannot parse: ") + e.what()));
  }
}

}  // namespace bridge
