/*
 * Exercises catalogue loading from disk, YAML decoding from text and the contents of the shipped
 * catalogue. The load tests write small files into a temporary directory and check which inputs
 * yield a usable result and which yield an error that names the path. The parsing tests hand text
 * straight to ParseConfig, so their expected messages begin at the line and column. Success is
 * asserted before a result is dereferenced, and records are often compared as JSON so that one
 * string covers all their fields. The last tests feed malformed, self-referencing, large and
 * randomly damaged documents, where what matters is that the reader returns.
 */
#include "service/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "internal/json/json.h"
#include "testing/temp_dir.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;

// The catalogue file shipped with the service, found from this source file's place in the tree.
fs::path ShippedConfigPath() {
  // Three parent_path calls strip the file name, then "config", then "service", which leaves the
  // tree root. Moving this source file to another depth means changing that count. A relative
  // __FILE__ resolves against the test's working directory.
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "config" / "networks.yaml";
}

class TempDir : public ::testing::Test {
 protected:
  // The unnamed stream is destroyed at the end of its statement, so the text is flushed and closed
  // before the caller gets the path. Binary mode keeps newlines byte for byte, which size and
  // column checks rely on. Writing the same name again replaces the earlier contents.
  std::string Write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  testkit::TempDir tmp_{"config_test"};
  // Must stay declared after tmp_, because members are initialised in declaration order and this
  // one reads tmp_.path().
  fs::path dir_ = tmp_.path();
};

std::string BrandJSON(const Config& cfg) { return json::Marshal(cfg.Brand); }

// ---- loading ----

using LoadConfigTest = TempDir;

TEST_F(LoadConfigTest, BuiltinForEmptyPathAndMissingFile) {
  // The expected brand when there is no file to read. It differs from the all-empty brand of a
  // file that exists but holds nothing, which the next test checks.
  const std::string builtin =
      R"({"Name":"Orvo Bridge","Title":"Orvo Bridge","LogoURL":"/logo.svg","IconURL":"/icon.svg","BrandHost":""})";
  // Three ways of having no file: no path given, a missing name in an existing directory, and a
  // missing directory. All of them must succeed, not report a read error.
  for (const std::string& path : {std::string(), (dir_ / "absent.yaml").string(),
                                  (dir_ / "no-such-dir" / "networks.yaml").string()}) {
    SCOPED_TRACE(path);
    core::Result<Config> cfg = LoadConfig(path);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(BrandJSON(*cfg), builtin);
    EXPECT_TRUE(cfg->Networks.empty());
    // Unset, not an empty list: has_value() tells "not configured" from "configured with no
    // entries".
    EXPECT_FALSE(cfg->Tokens.has_value());
    EXPECT_FALSE(cfg->Exchanges.has_value());
    EXPECT_EQ(*json::Marshal(cfg->Limits), R"({"MinUSD":0,"MaxUSD":0,"Per":null})");
  }
}

TEST_F(LoadConfigTest, EmptyFileGivesEmptyBrand) {
  // No bytes, a lone comment and an explicit null each parse to a null document. The reader leaves
  // its target untouched for null, so the brand keeps its default empty strings and the built-in
  // one is not substituted.
  for (const char* text : {"", "# nothing but a comment\n", "~\n"}) {
    core::Result<Config> cfg = LoadConfig(Write("empty.yaml", text));
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(BrandJSON(*cfg),
              R"({"Name":"","Title":"","LogoURL":"","IconURL":"","BrandHost":""})");
    EXPECT_TRUE(cfg->Networks.empty());
  }
}

TEST_F(LoadConfigTest, ReadFailuresNameThePath) {
  // The path exists, so this is a read error and not the missing-file case that falls back to the
  // built-in brand.
  core::Result<Config> dir = LoadConfig(dir_.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read " + dir_.string() + ": not a regular file");

  // A run of '#' is one long YAML comment, so size is the sole thing that can make this file fail.
  // One byte fewer, as checked below, loads as an empty document.
  std::string huge = Write("huge.yaml", std::string(kMaxConfigFileBytes + 1, '#'));
  core::Result<Config> big = LoadConfig(huge);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "read " + huge + ": file is larger than 1048576 bytes");

  // Exactly at the limit is still read.
  EXPECT_TRUE(LoadConfig(Write("limit.yaml", std::string(kMaxConfigFileBytes, '#'))));
}

TEST_F(LoadConfigTest, ParseFailureNamesPathAndPlace) {
  // The flow sequence is never closed, so the YAML parser itself fails before any schema check.
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording and exact
  // position open.
  std::string path = Write("bad.yaml", "networks:\n  - internalName: [1, 2\n");
  core::Result<Config> cfg = LoadConfig(path);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message().rfind("parse " + path + ": line ", 0), 0)
      << cfg.error().Message();
  // The path is added around the parse error, which has to stay reachable as the cause.
  EXPECT_FALSE(cfg.error().Cause().ok());

  // Valid YAML of the wrong shape. "networks: " takes ten characters, so the value starts at
  // column 11.
  path = Write("types.yaml", "networks: abc\n");
  cfg = LoadConfig(path);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(),
            "parse " + path + ": line 1, column 11: networks: expected a sequence, got \"abc\"");
}

// ---- the shipped file ----

TEST(ShippedConfig, ListsTheRegistryNetworksAndTokens) {
  core::Result<Config> cfg = LoadConfig(ShippedConfigPath().string());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Brand.Name, "Orvo Bridge");
  EXPECT_EQ(cfg->Brand.LogoURL, "/logo.svg");
  EXPECT_EQ(cfg->Brand.IconURL, "/icon.svg");
  // These totals are exact, so adding or removing a network or token in the catalogue means
  // updating them here too.
  ASSERT_EQ(cfg->Networks.size(), 23u);
  ASSERT_TRUE(cfg->Tokens.has_value());
  ASSERT_EQ(cfg->Tokens->size(), 38u);  // one entry per row of the token registry
  ASSERT_TRUE(cfg->Exchanges.has_value());
  EXPECT_FALSE(cfg->Exchanges->empty());
  // The strict comparison also catches a missing limits section, since both values would then be
  // 0.
  EXPECT_GT(cfg->Limits.MaxUSD, cfg->Limits.MinUSD);

  // Filled while the networks are walked and used afterwards to check that each token refers to a
  // listed network, so this loop has to run first.
  std::set<std::string> networks;
  for (const Network& n : cfg->Networks) {
    EXPECT_TRUE(networks.insert(n.InternalName).second) << "duplicate " << n.InternalName;
    const bool test_name = n.InternalName.ends_with("_TESTNET") ||
                           n.InternalName.ends_with("_SEPOLIA") ||
                           n.InternalName.ends_with("_DEVNET");
    // Checked in both directions: a test suffix without the flag fails, and so does the flag
    // without a test suffix.
    EXPECT_EQ(n.IsTestnet, test_name) << n.InternalName;
    // Every EVM network has its chain id, except the maker's own (deployment settings).
    const bool own = n.InternalName.starts_with("ORVO_") || n.InternalName.starts_with("BRELL_");
    if (n.Type == "evm" && !own) {
      EXPECT_FALSE(n.ChainID.empty()) << n.InternalName;
    }
  }

  std::set<std::string> keys;
  for (const Token& t : *cfg->Tokens) {
    EXPECT_TRUE(networks.contains(t.Network)) << t.Asset << " on unknown " << t.Network;
    // Uniqueness is per network and asset together, so USDC may appear on several networks but
    // once on each.
    EXPECT_TRUE(keys.insert(t.Network + "|" + t.Asset).second) << t.Network << " " << t.Asset;
    // 42 characters are "0x" plus 40 hex digits, the length of an EVM address. Just the length and
    // prefix are checked, not the digits. An empty contract is accepted too.
    EXPECT_TRUE(t.Contract.empty() || (t.Contract.size() == 42 && t.Contract.starts_with("0x")))
        << t.Contract;
  }

  struct Row {
    std::string network, asset, contract;
    int64_t decimals;
  };
  // Spot checks of exact values across different networks, including entries with no contract.
  // USDC and USDT differ here in decimals, 6 against 18, so a mixed-up row would show.
  const Row rows[] = {
      {"ETHEREUM_MAINNET", "USDC", "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48", 6},
      {"BSC_MAINNET", "USDT", "0x55d398326f99059fF775485246999027B3197955", 18},
      {"BASE_SEPOLIA", "USDC", "0x036CbD53842c5426634e7929541eC2318f3dCF7e", 6},
      {"BITCOIN_MAINNET", "BTC", "", 8},
      {"SOLANA_DEVNET", "SOL", "", 9},
      {"ORVO_TESTNET", "ORVO", "", 18},
  };
  for (const Row& row : rows) {
    bool found = false;
    for (const Token& t : *cfg->Tokens) {
      if (t.Network != row.network || t.Asset != row.asset) continue;
      found = true;
      EXPECT_EQ(t.Contract, row.contract);
      EXPECT_EQ(t.Decimals, row.decimals);
    }
    // Without this flag, a row missing from the catalogue would pass unnoticed, because the
    // comparisons above would not run.
    EXPECT_TRUE(found) << row.network << " " << row.asset;
  }

  const Network& eth =
      *std::find_if(cfg->Networks.begin(), cfg->Networks.end(),
                    [](const Network& n) { return n.InternalName == "ETHEREUM_MAINNET"; });
  EXPECT_EQ(eth.ChainID, "1");
  EXPECT_EQ(eth.NativeCurrency, "ETH");
}

// ---- the schema ----

TEST(ParseConfig, ReadsEveryKey) {
  // Mixes block and flow style and gives each schema key a value. The plain scalar 1 for chainId
  // goes into a text field, so it is stored as "1", while the unquoted yes for isFeatured is read
  // as true.
  core::Result<Config> cfg = ParseConfig(R"(
brand: {name: N, title: T, logoUrl: /l.svg, iconUrl: /i.svg, brandHost: h.example}
networks:
  - internalName: ETHEREUM_MAINNET
    displayName: Ethereum
    nativeCurrency: ETH
    isTestnet: false
    isFeatured: yes
    logo: /eth.svg
    chainId: 1
    type: evm
    avgCompletion: "00:05:00"
    txExplorerTpl: https://x/tx/{hash}
    addrExplorerTpl: https://x/a/{address}
    status: maintenance
  - {internalName: HEX, chainId: 0x01, isTestnet: True}
tokens:
  - {asset: USDC, name: USD Coin, logo: /u.svg, decimals: 6, contract: "0xabc",
     network: ETHEREUM_MAINNET, status: paused, isDepositEnabled: false,
     isWithdrawalEnabled: true, isRefuelEnabled: ~}
limits: {minUSD: 10, maxUSD: 1.5e5, per: {retail: {minUSD: 1, maxUSD: -2}}}
exchanges: [{internalName: K, displayName: Kestrel, logo: /k.svg, url: "https://k.example"}]
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(
      BrandJSON(*cfg),
      R"({"Name":"N","Title":"T","LogoURL":"/l.svg","IconURL":"/i.svg","BrandHost":"h.example"})");
  ASSERT_EQ(cfg->Networks.size(), 2u);
  // The JSON names are separate from the YAML keys: chainId comes out as chain_id and
  // avgCompletion as average_completion_time. Renaming one side does not rename the other.
  EXPECT_EQ(json::Marshal(cfg->Networks[0]),
            R"({"internal_name":"ETHEREUM_MAINNET","display_name":"Ethereum",)"
            R"("native_currency":"ETH","is_testnet":false,"is_featured":true,"logo":"/eth.svg",)"
            R"("chain_id":"1","type":"evm","average_completion_time":"00:05:00",)"
            R"("transaction_explorer_template":"https://x/tx/{hash}",)"
            R"("account_explorer_template":"https://x/a/{address}","status":"maintenance"})");
  EXPECT_EQ(cfg->Networks[1].ChainID, "0x01");  // kept as written
  EXPECT_TRUE(cfg->Networks[1].IsTestnet);
  ASSERT_TRUE(cfg->Tokens && cfg->Tokens->size() == 1);
  const Token& t = (*cfg->Tokens)[0];
  EXPECT_EQ(t.Network, "ETHEREUM_MAINNET");
  EXPECT_EQ(t.Decimals, 6);
  // Comparing with an engaged optional separates an explicit false from a flag that was not given.
  EXPECT_EQ(t.IsDepositEnabled, std::optional<bool>(false));
  EXPECT_EQ(t.IsWithdrawalEnabled, std::optional<bool>(true));
  EXPECT_FALSE(t.IsRefuelEnabled.has_value());  // null leaves it unset
  // The exponent form 1.5e5 is read as 150000, and the negative cap passes because the reader
  // checks that a number is finite, not its sign.
  EXPECT_EQ(*json::Marshal(cfg->Limits),
            R"({"MinUSD":10,"MaxUSD":150000,"Per":{"retail":{"MinUSD":1,"MaxUSD":-2}}})");
  EXPECT_EQ(
      json::Marshal(cfg->Exchanges),
      R"([{"InternalName":"K","DisplayName":"Kestrel","Logo":"/k.svg","URL":"https://k.example"}])");
}

TEST(ParseConfig, KeysMatchExactlyAndUnknownKeysAreIgnored) {
  // Nested content under unknown keys is skipped without being matched to the schema. A misspelled
  // key is therefore silent: the network below still produces an entry, with its fields at their
  // defaults.
  core::Result<Config> cfg = ParseConfig(R"(
Brand: {name: wrong case}
brand: {Name: wrong case, name: right, extra: [1, {deep: [2]}]}
networks:
  - {InternalName: X, internalname: Y, internal_name: Z, isTestNet: true}
future_section: {anything: goes}
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Brand.Name, "right");
  ASSERT_EQ(cfg->Networks.size(), 1u);
  EXPECT_EQ(cfg->Networks[0].InternalName, "");
  EXPECT_FALSE(cfg->Networks[0].IsTestnet);
}

TEST(ParseConfig, AbsentNullAndEmptyAreKeptApart) {
  core::Result<Config> absent = ParseConfig("brand: {name: x}\n");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->Tokens.has_value());
  EXPECT_FALSE(absent->Exchanges.has_value());
  EXPECT_FALSE(absent->Limits.Per.has_value());

  // "tokens:" with nothing after it is null in YAML, just like "~" and "null", so all three leave
  // the optional unset, as if the key were absent.
  core::Result<Config> null = ParseConfig("tokens:\nexchanges: ~\nlimits: {per: null}\n");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->Tokens.has_value());
  EXPECT_FALSE(null->Exchanges.has_value());
  EXPECT_FALSE(null->Limits.Per.has_value());

  // An empty list or mapping is a value, so the reader creates the optional first and then finds
  // nothing to put in it.
  core::Result<Config> empty = ParseConfig("tokens: []\nexchanges: []\nlimits: {per: {}}\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::Marshal(empty->Tokens), "[]");
  EXPECT_EQ(json::Marshal(empty->Exchanges), "[]");
  EXPECT_EQ(*json::Marshal(empty->Limits), R"({"MinUSD":0,"MaxUSD":0,"Per":{}})");
}

TEST(ParseConfig, RefusesWhatDoesNotFitTheSchema) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the error text (ParseConfig adds no path)
  };
  // Positions are 1-based and point at the offending value: "tokens: " is eight characters, so
  // USDC sits at column 9. A duplicate is reported at the second key and cites the line of the
  // first. 9223372036854775808 is one above the int64_t maximum, and 1e400 exceeds the range of a
  // double. Cases rejected by the YAML parser itself, such as the last two, carry no key path.
  const Case cases[] = {
      {"string where a list is expected", "tokens: USDC\n",
       R"(line 1, column 9: tokens: expected a sequence, got "USDC")"},
      {"mapping where a list is expected", "networks: {a: 1}\n",
       "line 1, column 11: networks: expected a sequence, got a mapping"},
      {"list where a text is expected", "brand:\n  name: [a]\n",
       "line 2, column 9: brand.name: expected a text, got a sequence"},
      {"list where a record is expected", "limits: [1]\n",
       "line 1, column 9: limits: expected a mapping, got a sequence"},
      {"scalar element of a record list", "networks:\n  - ETHEREUM\n",
       R"(line 2, column 5: networks[0]: expected a mapping, got "ETHEREUM")"},
      {"not a boolean", "networks:\n  - {internalName: A}\n  - {isTestnet: maybe}\n",
       R"(line 3, column 17: networks[1].isTestnet: expected a boolean, got "maybe")"},
      {"quoted boolean is a text", "tokens: [{isDepositEnabled: \"true\"}]\n",
       R"(line 1, column 29: tokens[0].isDepositEnabled: expected a boolean, got "true")"},
      {"not an integer", "tokens: [{decimals: six}]\n",
       R"(line 1, column 21: tokens[0].decimals: expected an integer, got "six")"},
      {"fractional integer", "tokens: [{decimals: 1.5}]\n",
       R"(line 1, column 21: tokens[0].decimals: expected an integer, got "1.5")"},
      {"integer overflow", "tokens: [{decimals: 9223372036854775808}]\n",
       R"(line 1, column 21: tokens[0].decimals: expected an integer, got "9223372036854775808")"},
      {"infinite limit", "limits: {maxUSD: .inf}\n",
       R"(line 1, column 18: limits.maxUSD: expected a finite number, got ".inf")"},
      {"NaN cap", "limits:\n  per:\n    retail: {minUSD: .nan}\n",
       R"(line 3, column 22: limits.per["retail"].minUSD: expected a finite number, got ".nan")"},
      {"number too large", "limits: {minUSD: 1e400}\n",
       R"(line 1, column 18: limits.minUSD: expected a finite number, got "1e400")"},
      {"per entry not a record", "limits: {per: {retail: 5}}\n",
       R"(line 1, column 24: limits.per["retail"]: expected a mapping, got "5")"},
      {"duplicate key", "brand: {name: a}\nnetworks: []\nbrand: {name: b}\n",
       R"(line 3, column 1: mapping key "brand" already defined at line 1)"},
      {"duplicate unknown key", "networks:\n  - {x: 1, x: 2}\n",
       R"(line 2, column 12: networks[0]: mapping key "x" already defined at line 2)"},
      {"key that is not a text", "brand: {[a]: b}\n",
       "line 1, column 9: brand: mapping key must be a text, got a sequence"},
      {"top level is a list", "- a\n- b\n", "line 1, column 1: expected a mapping, got a sequence"},
      {"top level is a scalar", "hello\n", R"(line 1, column 1: expected a mapping, got "hello")"},
      {"malformed flow", "networks: [{internalName: A\n",
       "line 2, column 1: end of map flow not found"},
      {"bad indentation", "brand:\n  name: a\n bad: b\n", "line 3, column 2: end of map not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<Config> cfg = ParseConfig(c.text);
    ASSERT_FALSE(cfg);
    // The whole message is compared, so a different yaml-cpp wording for the malformed documents
    // would fail here as well.
    EXPECT_EQ(cfg.error().Message(), c.want);
  }
}

TEST(ParseConfig, LongScalarsAreCutInMessages) {
  // Of the 1000 characters, 64 are quoted, and the dots follow the closing quote to show that they
  // are not part of the value.
  core::Result<Config> cfg = ParseConfig("tokens: " + std::string(1000, 'x') + "\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "line 1, column 9: tokens: expected a sequence, got \"" +
                                       std::string(64, 'x') + "\"...");
}

TEST(ParseConfig, HostileDocumentsGiveErrorsNotCrashes) {
  // 100000 unclosed brackets would need that many nested levels. The parser's depth guard has to
  // stop this before the call stack runs out.
  const std::string deep_flow = "brand: " + std::string(100000, '[') + "\n";
  std::string deep_block = "x:\n";
  // Each line is indented one space more than the last, giving 5000 nested mappings in about 12.5
  // million bytes. That is above the file limit, but ParseConfig takes text directly and applies
  // no size check.
  for (int i = 1; i < 5000; ++i) deep_block += std::string(i, ' ') + "x:\n";
  // The sv literals carry their length, so the NUL bytes reach the parser. A std::string built
  // from a plain literal would end at the first one.
  const std::string cases[] = {
      deep_flow,
      "extra: " + std::string(100000, '{') + "\n",
      deep_block,
      "a: &a [*a]\ntokens: *a\n",                // an alias inside its own anchor
      "networks: &n [*n, *n]\n",                 // a list that contains itself
      "tokens: *undefined\n",                    // an alias without anchor
      std::string("brand: {name: \"\0\"}\n"sv),  // a NUL byte
      std::string("\xff\xfe\x00b\x00r"sv),       // not UTF-8
      "brand: !!binary aGVsbG8=\n",
  };
  for (const std::string& text : cases) {
    core::Result<Config> cfg = ParseConfig(text);
    // Either outcome is accepted, since some of these documents may be valid YAML with nothing the
    // schema objects to. A failure must still explain itself.
    if (!cfg) {
      EXPECT_FALSE(cfg.error().Message().empty());
    }
  }
  // The alias makes the list its own first element. The schema wants a record there, so the reader
  // stops after one level and does not follow the cycle. Column 11 is where the anchored list
  // begins, not where the alias stands.
  core::Result<Config> self = ParseConfig("networks: &n [*n]\n");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Message(),
            "line 1, column 11: networks[0]: expected a mapping, got a sequence");
}

TEST(ParseConfig, ManyEntriesWithinTheSizeLimit) {
  std::string text = "tokens:\n";
  for (int i = 0; i < 5000; ++i) {
    // Entries are at most 45 bytes, so the document stays near 225 kB, well below 1048576.
    // Decimals cycle through 0 to 30.
    text += "  - {asset: T" + std::to_string(i) + ", decimals: " + std::to_string(i % 31) +
            ", network: N}\n";
  }
  core::Result<Config> cfg = ParseConfig(text);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->Tokens->size(), 5000u);
  EXPECT_EQ((*cfg->Tokens)[4999].Asset, "T4999");
}

// Damaged copies of the shipped file (bytes flipped, dropped, duplicated, cut) never crash the
// reader: each parses or fails with a message.
TEST(ParseConfig, DamagedShippedFile) {
  std::ifstream in(ShippedConfigPath(), std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // An unreadable file would leave this empty, and the rounds below would then test nothing but
  // empty text.
  ASSERT_FALSE(original.empty());
  // The fixed seed makes the edits repeat from run to run for the same catalogue file, so a
  // failing round can be reproduced.
  std::mt19937 rng(20240601);
  // Mostly characters with a meaning in YAML, so that replacements tend to disturb the structure
  // and not just the text of a value.
  const char alphabet[] = "-:[]{}&*!|>'\"#,?~ \n\tax01.";
  for (int round = 0; round < 300; ++round) {
    std::string text = original;
    const int edits = 1 + static_cast<int>(rng() % 8);
    // An erase or a cut at position 0 can empty the text, and the modulo by text.size() below
    // would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0:
          // sizeof counts the terminating NUL, and subtracting 1 keeps it out of the choice.
          text[at] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          text.erase(at, 1 + rng() % 16);
          break;
        case 2:
          // substr makes a separate copy first, so inserting into the same string is well defined.
          // The repeated piece is 0 to 63 bytes long and is clipped at the end of the text.
          text.insert(at, text.substr(at, rng() % 64));
          break;
        default:
          text.resize(at);
      }
    }
    core::Result<Config> cfg = ParseConfig(text);
    if (!cfg) {
      EXPECT_FALSE(cfg.error().Message().empty());
    }
  }
}

}  // namespace
}  // namespace bridge
