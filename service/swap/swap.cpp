/*
 * Maps swap statuses to their texts and back through one table, and builds the JSON reading and
 * writing of a status on those two lookups. Writing cannot fail, while reading reports a bad value
 * to the decoder and leaves the output as it was.
 */
#include "service/swap/swap.h"

#include <array>
#include <ostream>
#include <utility>

#include "core/strings.h"
#include "internal/json/decode.h"
#include "internal/json/writer.h"

namespace bridge {
namespace {

// Both lookups scan for a match, so row order is free, but texts must stay unique. A status
// without a row would be written as "" and read back as kUnset.
constexpr std::array<std::pair<SwapStatus, std::string_view>, 8> kStatusTexts{{
    {SwapStatus::kUnset, ""},
    {SwapStatus::kUserDepositPending, "user_deposit_pending"},
    {SwapStatus::kBridgeTransferPending, "bridge_transfer_pending"},
    {SwapStatus::kBridgeTransferPendingSigning, "bridge_transfer_pending_signing"},
    {SwapStatus::kBridgeTransferPendingBroadcasting, "bridge_transfer_pending_broadcasting"},
    {SwapStatus::kCompleted, "completed"},
    {SwapStatus::kRefunding, "refunding"},
    {SwapStatus::kRefunded, "refunded"},
}};

}  // namespace

std::string_view StatusText(SwapStatus status) {
  for (const auto& [s, text] : kStatusTexts) {
    if (s == status) return text;
  }
  return "";  // not reached: every enumerator has a text
}

std::optional<SwapStatus> ParseSwapStatus(std::string_view text) {
  for (const auto& [s, t] : kStatusTexts) {
    if (t == text) return s;
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, SwapStatus status) {
  // The quotes keep kUnset visible in a failure message, as "".
  return os << '"' << StatusText(status) << '"';
}

}  // namespace bridge

void json::Codec<bridge::SwapStatus>::Write(json::Writer& w, const bridge::SwapStatus& status) {
  w.String(bridge::StatusText(status));
}

void json::Codec<bridge::SwapStatus>::Read(const json::Value& v, bridge::SwapStatus* out,
                                           json::Decoder& d) {
  if (!v.IsString()) {
    d.Mismatch(v, kTypeName);
    return;
  }
  std::optional<bridge::SwapStatus> status = bridge::ParseSwapStatus(v.AsString());
  if (!status) {
    // The path is empty when there is no field to name, and the suffix is then dropped.
    const std::string field = d.FieldPath();
    d.Fail(core::New("json: unknown swap status " +
                     core::Quote(core::ExcerptUtf8(v.AsString(), 64)) +
                     (field.empty() ? std::string() : " in field " + field)));
    return;
  }
  *out = *status;
}
