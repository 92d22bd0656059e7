// The fake signing service with real secp256k1 keys, driven through the service's own
// signing-service client over HTTP: the minted address belongs to the key that signs, signatures
// recover to it, wallets are kept, and bad requests are refused.
#include "testing/secp256k1_keys.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/hex.h"
#include "core/time.h"
#include "internal/json/json.h"
#include "internal/mchain/client.h"
#include "internal/txassembler/keccak.h"
#include "internal/txassembler/signature.h"
#include "testing/fake_mpc.h"
#include "testing/http_client.h"
#include "testing/secp256k1_signer.h"

namespace testkit {
namespace {

constexpr char kNetwork[] = "ETHEREUM_SEPOLIA";

txassembler::Hash32 HashOf(std::string_view text) {
  return txassembler::Keccak256(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The address whose key made `sig` over `hash`, recovered by libsecp256k1 from the (r, s,
// recovery id) the transaction assembler reads out of the signature text; nullopt when the text
// is refused or nothing recovers.
std::optional<std::string> RecoveredAddress(const txassembler::Hash32& hash,
                                            const std::string& sig) {
  core::Result<txassembler::RSV> rsv = txassembler::ParseRSV(sig);
  EXPECT_TRUE(rsv) << rsv.error().Message();
  if (!rsv) return std::nullopt;
  std::array<uint8_t, 64> compact{};
  const std::vector<uint8_t> r = txassembler::BigEndianBytes(rsv->R);
  const std::vector<uint8_t> s = txassembler::BigEndianBytes(rsv->S);
  std::ranges::copy(r, compact.begin() + static_cast<std::ptrdiff_t>(32 - r.size()));
  std::ranges::copy(s, compact.end() - static_cast<std::ptrdiff_t>(s.size()));

  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  secp256k1_ecdsa_recoverable_signature rec;
  secp256k1_pubkey pub;
  const bool ok = secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rec, compact.data(),
                                                                      rsv->RecoveryID) == 1 &&
                  secp256k1_ecdsa_recover(ctx, &pub, &rec, hash.data()) == 1;
  std::array<uint8_t, 65> raw{};
  size_t len = raw.size();
  if (ok) secp256k1_ec_pubkey_serialize(ctx, raw.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  secp256k1_context_destroy(ctx);
  if (!ok) return std::nullopt;
  const txassembler::Hash32 h = txassembler::Keccak256(std::span<const uint8_t>(raw).subspan(1));
  return "0x" + core::HexEncode(std::span<const uint8_t>(h).subspan(12));
}

class Secp256k1FakeTest : public ::testing::Test {
 protected:
  Secp256k1FakeTest() {
    client_.APIURL = fake_.URL();
    client_.OrgID = "bridge";
    client_.Clock = [] { return core::Time::FromUnix(1767225600, 0); };  // fixed wallet ids
  }

  mchain::Wallet Keygen(std::string_view org = "bridge", std::string_view network = kNetwork) {
    core::Result<mchain::Wallet> w = client_.KeygenForDepositWithOrg({}, network, org);
    EXPECT_TRUE(w) << w.error().Message();
    return w.value_or(mchain::Wallet{});
  }

  std::shared_ptr<Secp256k1KeyBackend> keys_ = std::make_shared<Secp256k1KeyBackend>();
  FakeMPC fake_{keys_};
  mchain::Client client_;
};

TEST(Secp256k1Signer, PublicFormsOfKnownKeys) {
  struct Case {
    uint8_t last_byte;
    std::string public_key;
    std::string address;
  };
  const Case cases[] = {
      // The generator point: key 1.
      {1,
       "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
       "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8",
       "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf"},
      {2,
       "04c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"
       "1ae168fea63dc339a3c58419466ceaeef7f632653266d0e1236431a950cfe52a",
       "0x2b5ad5c4795c026514f8317c7a215e218dccd6cf"},
  };
  for (const Case& tc : cases) {
    PrivateKey key{};
    key[31] = tc.last_byte;
    EXPECT_EQ(PublicKeyHex(key), tc.public_key);
    EXPECT_EQ(AddressOf(key), tc.address);
  }
  EXPECT_NE(RandomPrivateKey(), RandomPrivateKey());
}

TEST_F(Secp256k1FakeTest, MintedAddressBelongsToTheKeyThatSigns) {
  const mchain::Wallet w = Keygen();
  ASSERT_EQ(w.Address.size(), 42u);
  EXPECT_EQ(w.Address.find_first_not_of("0123456789abcdef", 2), std::string::npos) << w.Address;
  EXPECT_EQ(w.AddressType, "eth");
  EXPECT_EQ(keys_->AddressOfWallet("bridge", w.Name), w.Address);
  std::optional<PrivateKey> key = keys_->KeyOf("0x" + Upper(w.Address.substr(2)));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(AddressOf(*key), w.Address);

  for (std::string_view text : {"first payout", "second payout"}) {
    const txassembler::Hash32 hash = HashOf(text);
    core::Result<mchain::SignResult> sig =
        client_.SignForWallet({}, w.Name, "0x" + core::HexEncode(hash));
    ASSERT_TRUE(sig) << sig.error().Message();
    ASSERT_EQ(sig->Signature.size(), 132u) << sig->Signature;
    ASSERT_TRUE(sig->Signature.starts_with("0x"));
    // v is the bare recovery id, and s is already low: ParseRSV keeps the recovery id as sent.
    core::Result<txassembler::RSV> rsv = txassembler::ParseRSV(sig->Signature);
    ASSERT_TRUE(rsv) << rsv.error().Message();
    EXPECT_LE(rsv->S, txassembler::Secp256k1HalfN());
    EXPECT_EQ(sig->Signature.substr(130), rsv->RecoveryID == 0 ? "00" : "01");
    EXPECT_EQ(RecoveredAddress(hash, sig->Signature), w.Address) << text;
  }
}

TEST_F(Secp256k1FakeTest, KeygenAnswerOnTheWire) {
  HttpAnswer a =
      HttpRequest(fake_.Port(), "POST", "/keygen", {{"Content-Type", "application/json"}},
                  R"({"org_id":"o","wallet_id":"w"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  core::Result<json::Value> v = json::Parse(a.body);
  ASSERT_TRUE(v && v->IsObject()) << a.body;
  auto field = [&](std::string_view k) {
    const json::Value* f = v->Find(k);
    return f != nullptr && f->IsString() ? f->AsString() : std::string("<missing>");
  };
  const std::optional<std::string> address = keys_->AddressOfWallet("o", "w");
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(field("eth_address"), *address);
  // The public key is the uncompressed point whose Keccak-256 tail is the address.
  const std::string pub = field("ecdsa_pub_key");
  ASSERT_EQ(pub.size(), 130u) << pub;
  EXPECT_TRUE(pub.starts_with("04"));
  core::Result<std::vector<uint8_t>> raw = core::HexDecode(pub);
  ASSERT_TRUE(raw);
  const txassembler::Hash32 h = txassembler::Keccak256(std::span<const uint8_t>(*raw).subspan(1));
  EXPECT_EQ("0x" + core::HexEncode(std::span<const uint8_t>(h).subspan(12)), *address);
  for (std::string_view k : {"eddsa_pub_key", "btc_address", "sol_address"}) {
    EXPECT_EQ(field(k), "") << k;
  }
}

TEST_F(Secp256k1FakeTest, WalletsAreKeptAndDistinct) {
  const mchain::Wallet first = Keygen();
  // The same org and wallet id: the same key; another org with that id: another key.
  core::Result<FakeKey> again = keys_->Keygen("bridge", first.Name);
  core::Result<FakeKey> other_org = keys_->Keygen("tenant-2", first.Name);
  ASSERT_TRUE(again && other_org);
  EXPECT_EQ(again->eth_address, first.Address);
  EXPECT_NE(other_org->eth_address, first.Address);
  // The client asks for a new wallet each time, even within one millisecond of its clock.
  const mchain::Wallet second = Keygen();
  EXPECT_NE(second.Name, first.Name);
  EXPECT_NE(second.Address, first.Address);
  EXPECT_NE(Keygen("bridge", "BASE_MAINNET").Address, first.Address);
  // Org and wallet ids are kept apart, not joined into one text.
  Secp256k1KeyBackend keys;
  core::Result<FakeKey> a = keys.Keygen("a/b", "c");
  core::Result<FakeKey> b = keys.Keygen("a", "b/c");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->eth_address, b->eth_address);
  EXPECT_EQ(keys.KeyOf("0x" + std::string(40, '0')), std::nullopt);
  EXPECT_EQ(keys.AddressOfWallet("a", "c"), std::nullopt);
}

TEST_F(Secp256k1FakeTest, MessageFormsAndRefusals) {
  const mchain::Wallet w = Keygen();
  const txassembler::Hash32 hash = HashOf("payout");
  const std::string hex = core::HexEncode(hash);
  core::Result<mchain::SignResult> want = client_.SignForWallet({}, w.Name, "0x" + hex);
  ASSERT_TRUE(want) << want.error().Message();
  // The same hash in every accepted spelling: the same (deterministic) signature.
  for (const std::string& msg : {hex, "0X" + hex, "0x" + Upper(hex), Upper(hex)}) {
    core::Result<mchain::SignResult> got = client_.SignForWallet({}, w.Name, msg);
    ASSERT_TRUE(got) << msg << ": " << got.error().Message();
    EXPECT_EQ(got->Signature, want->Signature) << msg;
  }

  struct Case {
    std::string wallet;
    std::string message;
    std::string error;
  };
  const std::string kBadMessage = "message must be a 32-byte hex hash";
  const Case cases[] = {
      {w.Name, "0x" + hex.substr(2), kBadMessage},                  // 31 bytes
      {w.Name, "0x" + hex + "00", kBadMessage},                     // 33 bytes
      {w.Name, "0x" + hex.substr(1), kBadMessage},                  // odd digit count
      {w.Name, "0x" + std::string(62, '0') + "zz", kBadMessage},    // not hex
      {w.Name, "0x0x" + hex.substr(2), kBadMessage},                // prefix twice
      {w.Name, "payout", kBadMessage},                              // the text, not its hash
      {"bridge-ethereum_sepolia-1", "0x" + hex, "unknown wallet"},  // never minted
  };
  for (const Case& tc : cases) {
    core::Result<mchain::SignResult> got = client_.SignForWallet({}, tc.wallet, tc.message);
    ASSERT_FALSE(got) << tc.message;
    const mchain::MPCError* e = got.error().As<mchain::MPCError>();
    ASSERT_NE(e, nullptr) << got.error().Message();
    EXPECT_EQ(e->HTTPStatus, 404) << tc.message;
    EXPECT_NE(e->Message.find(tc.error), std::string::npos) << e->Message;
  }
  // The same wallet id under another org is another wallet.
  core::Result<mchain::SignResult> other =
      client_.SignForWalletWithOrg({}, w.Name, "0x" + hex, "tenant-2");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Message().find("unknown wallet"), std::string::npos);
}

}  // namespace
}  // namespace testkit
