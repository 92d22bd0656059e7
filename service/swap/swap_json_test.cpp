// The JSON form of a swap record, which is also its stored form.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "internal/json/json.h"
#include "service/swap/swap.h"

namespace bridge {
namespace {

// Sets values that reach the formatting edges kFullJSON spells out: very large and very small
// numbers, characters that get escaped, and times in three zones. ClaimedAt, ClaimedBy,
// RefundRawTx and RefundNonce stay unset, so kFullJSON has no keys for them. The two are compared
// as whole strings, so a value changed here must change there too.
Swap FullSwap() {
  Swap s;
  s.ID = "swap_0123456789abcdef";
  s.Status = SwapStatus::kBridgeTransferPendingBroadcasting;
  s.Amount = 0.25;
  s.SourceNetwork = "ETHEREUM_SEPOLIA";
  s.SourceAsset = "ETH";
  s.DestinationNetwork = "ORVO_TESTNET";
  s.DestinationAsset = "ORVO";
  s.DestinationAddress = "0xabc";
  s.Sender = "0xdef";
  s.Refuel = true;
  s.UseDepositAddress = true;
  s.UseTeleporter = false;
  s.AppName = "<app>&co";
  s.ReceiveAmount = 1e21;
  s.MinReceiveAmount = 0.000001;
  s.ServiceFee = 1e-7;
  s.DepositAddress = "w1###0xdep";
  s.ReleaseWalletID = "rw1";
  s.ReleaseAddress = "0xrel";
  s.SourceTxHash = "0xsrc";
  s.DepositedAmount = 0.25;
  s.MPCSessionID = "sess";
  s.Signature = "sig";
  s.DestRawTx = "0xf86c";
  s.DestTxHash = "0xdst";
  s.LastError = "nonce too low\n";
  s.LastErrorAt = core::Time::FromUnix(1772593567, 500000000, 0);
  s.RefundTxHash = "0xref";
  // The last argument is the zone offset in seconds east of UTC. 7200 turns 03:06:07Z into
  // 05:06:07+02:00, and 9 nanoseconds print as .000000009.
  s.CreatedAt = core::Time::FromUnix(1772593567, 9, 7200);
  // -19800 seconds is -05:30, so 03:06:08Z is written as 21:36:08 on the day before. The 120000000
  // nanoseconds lose their trailing zeros and print as .12.
  s.UpdatedAt = core::Time::FromUnix(1772593568, 120000000, -19800);
  return s;
}

const char kFullJSON[] =
    R"({"id":"swap_0123456789abcdef","status":"bridge_transfer_pending_broadcasting",)"
    R"("amount":0.25,"source_network":"ETHEREUM_SEPOLIA","source_asset":"ETH",)"
    R"("destination_network":"ORVO_TESTNET","destination_asset":"ORVO",)"
    R"("destination_address":"0xabc","sender":"0xdef","refuel":true,)"
    R"("use_deposit_address":true,"use_teleporter":false,)"
    R"("app_name":"\u003capp\u003e\u0026co","receive_amount":1e+21,)"
    R"("min_receive_amount":0.000001,"service_fee":1e-7,"deposit_address":"w1###0xdep",)"
    R"("release_wallet_id":"rw1","release_address":"0xrel","source_tx_hash":"0xsrc",)"
    R"("deposited_amount":0.25,"mpc_session_id":"sess","signature":"sig",)"
    R"("dest_raw_tx":"0xf86c","dest_tx_hash":"0xdst","last_error":"nonce too low\n",)"
    R"("last_error_at":"2026-03-04T03:06:07.5Z","refund_tx_hash":"0xref",)"
    R"("created_at":"2026-03-04T05:06:07.000000009+02:00",)"
    R"("updated_at":"2026-03-03T21:36:08.12-05:30"})";

// Shows which keys survive on an empty record. destination_address is written as "" while sender
// disappears, and last_error_at stays as the zero time even though last_error is left out.
const char kZeroJSON[] =
    R"({"id":"","status":"","amount":0,"source_network":"","source_asset":"",)"
    R"("destination_network":"","destination_asset":"","destination_address":"",)"
    R"("refuel":false,"use_deposit_address":false,"use_teleporter":false,)"
    R"("last_error_at":"0001-01-01T00:00:00Z","created_at":"0001-01-01T00:00:00Z",)"
    R"("updated_at":"0001-01-01T00:00:00Z"})";

// Uses EXPECT because the ASSERT macros return void and cannot be used in a function that returns
// a string. After a failure the caller gets "", and the error text is read only on that path.
std::string MustMarshal(const Swap& s) {
  core::Result<std::string> text = json::Marshal(s);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("");
}

TEST(SwapJSON, FullRecordKeepsFieldOrderZonesAndNanoseconds) {
  EXPECT_EQ(MustMarshal(FullSwap()), kFullJSON);
}

TEST(SwapJSON, EmptyOptionalFieldsAreLeftOutButFlagsAmountAndTimesStay) {
  EXPECT_EQ(MustMarshal(Swap{}), kZeroJSON);

  // Starts from a full record, so the keys that vanish do so because of the four fields reset
  // below.
  Swap s = FullSwap();
  s.ServiceFee = 0;
  s.Sender.clear();
  s.LastError.clear();
  s.LastErrorAt = core::Time();
  const std::string text = MustMarshal(s);
  EXPECT_EQ(text.find("\"service_fee\""), std::string::npos);
  EXPECT_EQ(text.find("\"sender\""), std::string::npos);
  // The closing quote keeps this search from matching "last_error_at", which must still be there.
  EXPECT_EQ(text.find("\"last_error\":"), std::string::npos);
  // The needle runs into the next key, so it checks the place of the zero time as well as its
  // presence.
  EXPECT_NE(text.find(R"("last_error_at":"0001-01-01T00:00:00Z","refund_tx_hash")"),
            std::string::npos);
}

TEST(SwapJSON, ReadsBackWhatItWrote) {
  // The full record covers the optional fields, and the empty one covers keys that are missing
  // when read back.
  for (const Swap& original : {FullSwap(), Swap{}}) {
    const std::string text = MustMarshal(original);
    Swap back;
    ASSERT_FALSE(json::Unmarshal(text, &back));
    // Comparing the second text with the first covers the written fields at once: a value lost in
    // reading would change or drop its key.
    EXPECT_EQ(MustMarshal(back), text);
    EXPECT_EQ(back.CreatedAt.OffsetSeconds(), original.CreatedAt.OffsetSeconds());
    EXPECT_EQ(back.CreatedAt.Nanosecond(), original.CreatedAt.Nanosecond());
  }
}

// What the drivers record to resume a step after a restart: after "refund_tx_hash", left out
// when unset (a record written before they existed reads the same), kept to the nanosecond.
TEST(SwapJSON, RecoveryFieldsFollowTheRefundHashAndReadBack) {
  Swap s = FullSwap();
  s.ClaimedAt = core::Time::FromUnix(1772593567, 123456789, 0);
  s.ClaimedBy = "replica-a";
  s.RefundRawTx = "0xf86b02";
  // Zero is a real nonce here and must be written once set, unlike service_fee, whose key is
  // dropped at 0. Being set decides, not the value.
  s.RefundNonce = 0;
  const std::string text = MustMarshal(s);
  // The needle spans from refund_tx_hash to created_at without a gap, so it fails if a recovery
  // key moves, goes missing or gets a neighbour in between.
  EXPECT_NE(text.find(R"("refund_tx_hash":"0xref","claimed_at":"2026-03-04T03:06:07.123456789Z",)"
                      R"("claimed_by":"replica-a","refund_raw_tx":"0xf86b02","refund_nonce":0,)"
                      R"("created_at")"),
            std::string::npos)
      << text;
  Swap back;
  ASSERT_FALSE(json::Unmarshal(text, &back));
  ASSERT_TRUE(back.ClaimedAt.has_value());
  EXPECT_TRUE(back.ClaimedAt->Equal(*s.ClaimedAt));
  EXPECT_EQ(back.ClaimedBy, "replica-a");
  EXPECT_EQ(back.RefundRawTx, "0xf86b02");
  EXPECT_EQ(back.RefundNonce, 0u);
  EXPECT_EQ(MustMarshal(FullSwap()), kFullJSON);  // unset: not written at all
}

// Only keys are matched without regard to case. The status value must still be exact, as the
// SwapStatusText tests show.
TEST(SwapJSON, ReadingMatchesKeysIgnoringCaseAndSkipsUnknownKeys) {
  Swap s;
  ASSERT_FALSE(json::Unmarshal(
      R"({"ID":"x","Status":"completed","AMOUNT":2,"extra":{"a":[1]},"refuel":true,)"
      R"("created_at":"2026-01-02T03:04:05Z"})",
      &s));
  EXPECT_EQ(s.ID, "x");
  EXPECT_EQ(s.Status, SwapStatus::kCompleted);
  EXPECT_EQ(s.Amount, 2);
  EXPECT_TRUE(s.Refuel);
  EXPECT_EQ(s.CreatedAt.FormatRFC3339Nano(), "2026-01-02T03:04:05Z");
  // Keys absent from the input leave their fields at the defaults of a fresh Swap, with no error.
  EXPECT_TRUE(s.UpdatedAt.IsZero());
  EXPECT_TRUE(s.SourceNetwork.empty());
}

TEST(SwapJSON, BadInputIsAnErrorNamingTheField) {
  Swap s;
  // A number in quotes is refused, not converted, and the message names the JSON key, not the C++
  // member.
  core::Error err = json::Unmarshal(R"({"amount":"1"})", &s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal string into field Swap.amount of type float64");
  EXPECT_TRUE(json::Unmarshal(R"({"created_at":"yesterday"})", &s));
  // The text stops after the colon, so this is a syntax error and not a type mismatch.
  EXPECT_TRUE(json::Unmarshal(R"({"id":)", &s));

  // JSON has no way to write NaN, so marshalling must fail and not produce text that cannot be
  // read back.
  Swap nan;
  nan.Amount = std::nan("");
  core::Result<std::string> text = json::Marshal(nan);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "json: unsupported value: NaN");
}

// Every status reads back from its own text, and only from it: the texts are the stored form.
TEST(SwapStatusText, TextsAreTheStoredFormAndParseByteForByte) {
  const struct {
    SwapStatus status;
    std::string_view text;
  } kCases[] = {
      {SwapStatus::kUnset, ""},
      {SwapStatus::kUserDepositPending, "user_deposit_pending"},
      {SwapStatus::kBridgeTransferPending, "bridge_transfer_pending"},
      {SwapStatus::kBridgeTransferPendingSigning, "bridge_transfer_pending_signing"},
      {SwapStatus::kBridgeTransferPendingBroadcasting, "bridge_transfer_pending_broadcasting"},
      {SwapStatus::kCompleted, "completed"},
      {SwapStatus::kRefunding, "refunding"},
      {SwapStatus::kRefunded, "refunded"},
  };
  // Checks each pair three ways: enum to text, text to enum, and a trip through a whole record.
  // The empty text belongs to kUnset, so a record without a status can be read back.
  for (const auto& c : kCases) {
    EXPECT_EQ(StatusText(c.status), c.text);
    EXPECT_EQ(ParseSwapStatus(c.text), c.status) << c.text;
    Swap s;
    s.Status = c.status;
    Swap back;
    ASSERT_FALSE(json::Unmarshal(MustMarshal(s), &back)) << c.text;
    EXPECT_EQ(back.Status, c.status);
  }
  // Near misses in case, padding or length give nullopt. No trimming or case folding is done.
  for (std::string_view other : {"Completed", "completed ", " completed", "COMPLETED", "pending"}) {
    EXPECT_EQ(ParseSwapStatus(other), std::nullopt) << other;
  }
}

TEST(SwapStatusText, ReadingAnUnknownStatusFailsAndNamesTheField) {
  Swap s;
  // A status other than the default makes it visible below whether the failed read touched the
  // field.
  s.Status = SwapStatus::kCompleted;
  core::Error err = json::Unmarshal(R"({"id":"x","status":"paid"})", &s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(json: unknown swap status "paid" in field Swap.status)");
  EXPECT_EQ(s.Status, SwapStatus::kCompleted);  // the field is left as it was
  // A status of the wrong JSON type takes another path than an unknown text and gives the type
  // mismatch message.
  err = json::Unmarshal(R"({"status":3})", &s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "json: cannot unmarshal number into field Swap.status of type SwapStatus");
}

}  // namespace
}  // namespace bridge
