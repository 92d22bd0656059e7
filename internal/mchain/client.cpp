/*
 * Mints wallets and signs messages over HTTP, both by the same path: refuse bad arguments locally,
 * marshal a request record, then hand it to internal::Exchange with a lambda that judges a 2xx
 * answer. The lambda decodes the body, checks the result type and then the field the caller needs,
 * and writes the outcome into a local of the calling method. That local is returned only when
 * Exchange gives back a null error. Texts taken from an answer pass through internal::Quotable,
 * directly or in DecodeFailure, before they enter an error.
 */
#include "internal/mchain/client.h"

#include <utility>

#include "core/strings.h"
#include "internal/chains/address_type.h"
#include "internal/json/json.h"
#include "internal/mchain/call_internal.h"
#include "internal/mchain/wire_internal.h"

namespace mchain {
namespace {

constexpr std::string_view kOpKeygen = "keygen";
constexpr std::string_view kOpSign = "sign";
constexpr std::string_view kNoAPIURL = "APIURL not configured";
constexpr std::string_view kNoOrgID = "org_id required (set Client.OrgID or pass per-call)";

// Status 0 does not mean that nothing was sent: the lambdas below also use this for a 2xx answer
// that lacks its address or signature.
core::Error Failure(std::string_view op, std::string_view message) {
  return NewMPCError(std::string(op), 0, std::string(message));
}

// An empty type passes, so an answer without one is stopped only by the later check for an address
// or signature. The match is case-sensitive.
bool IsSuccess(std::string_view result_type) {
  return result_type.empty() || result_type == "success";
}

// "result_type=<type>: <error text or unknown>", both texts cut to a bounded excerpt.
core::Error ResultTypeFailure(const Client& c, std::string_view op, std::string_view type,
                              std::string_view error) {
  constexpr size_t kMax = internal::kServiceTextExcerpt;
  // The service could echo the token in either text, so both go through Quotable. Type "error"
  // with an empty error text gives "result_type=error: unknown".
  std::string msg = "result_type=" + internal::Quotable(c, type, kMax) + ": " +
                    (error.empty() ? std::string("unknown") : internal::Quotable(c, error, kMax));
  return NewMPCError(std::string(op), 0, std::move(msg));
}

// The address of the answer that belongs to `type` (pickAddress). Fails for "dot".
core::Result<std::string> pickAddress(const internal::keygenResult& r, std::string_view type) {
  // KeygenForDepositWithOrg refuses this type before sending; without the check here it would fall
  // through to the ETH address.
  if (type == chains::kAddressTypeDOT) return core::Fail(ErrSubstrateNotImplemented);
  if (type == chains::kAddressTypeBTC) return r.BTCAddress;
  if (type == chains::kAddressTypeSOL || type == chains::kAddressTypeTON) return r.SOLAddress;
  return r.ETHAddress;  // eth, xrp and anything else
}

// Nanosecond() is in [0, 1e9), so this is the floor of the instant in milliseconds.
int64_t UnixMillis(const core::Time& t) {
  // 1700000000 s and 123456789 ns give 1700000000123. One millisecond before the epoch is -1 s and
  // 999000000 ns, which gives -1.
  return t.UnixSeconds() * 1000 + t.Nanosecond() / 1000000;
}

std::string WalletIDAt(std::string_view network, int64_t unix_ms) {
  return "bridge-" + core::ToLower(network) + "-" + std::to_string(unix_ms);
}

}  // namespace

// Uses the time as given and no WalletIDSequence, so two calls for one network within the same
// millisecond return the same id.
std::string buildWalletID(std::string_view network, const core::Time& now) {
  return WalletIDAt(network, UnixMillis(now));
}

core::Result<Wallet> Client::KeygenForDepositWithOrg(const core::Context& ctx,
                                                     std::string_view network,
                                                     std::string_view org_id) const {
  if (APIURL.empty()) return core::Fail(Failure(kOpKeygen, kNoAPIURL));
  chains::AddressType type = chains::AddressTypeFor(network);
  // Tested before org_id, so a "dot" network gives this error even when the tenant is missing too.
  if (type == chains::kAddressTypeDOT) return core::Fail(ErrSubstrateNotImplemented);
  if (org_id.empty()) return core::Fail(Failure(kOpKeygen, kNoOrgID));

  const int64_t now_ms = UnixMillis(Clock ? Clock() : core::Now());
  // Reached only after the argument checks, so a refused call takes no id from the sequence. With
  // a null WalletIDs the plain time is used, and ids can then repeat within a millisecond.
  const std::string wallet_id = WalletIDAt(network, WalletIDs ? WalletIDs->Next(now_ms) : now_ms);
  std::string body = json::Marshal(internal::keygenRequest{std::string(org_id), wallet_id});
  Wallet wallet;
  // The lambda can capture locals by reference because Exchange runs the judge before it returns,
  // never later.
  core::Error err = internal::Exchange(
      *this, ctx, kOpKeygen, "/keygen", std::move(body),
      [&](const internal::Answer& answer) -> core::Error {
        internal::keygenResult result;
        if (core::Error decode_err = json::Unmarshal(answer.body, &result)) {
          return internal::DecodeFailure(*this, kOpKeygen, answer.status, decode_err, answer.body);
        }
        if (!IsSuccess(result.ResultType)) {
          return ResultTypeFailure(*this, kOpKeygen, result.ResultType, result.Error);
        }
        core::Result<std::string> address = pickAddress(result, type);
        if (!address) return address.error();
        if (address->empty()) {
          return Failure(kOpKeygen, "no " + type + " address returned from MPC keygen");
        }
        // The id the service reports wins over the one asked for; later sign calls must use this
        // name.
        wallet = Wallet{.Name = result.WalletID.empty() ? wallet_id : std::move(result.WalletID),
                        .Address = std::move(*address),
                        .AddressType = type};
        return {};
      });
  if (err) return core::Fail(err);
  return wallet;
}

core::Result<SignResult> Client::SignForWallet(const core::Context& ctx, std::string_view wallet_id,
                                               std::string_view message_hex) const {
  // An empty OrgID is not replaced by kDefaultOrgID; the call fails with the org_id error.
  return SignForWalletWithOrg(ctx, wallet_id, message_hex, OrgID);
}

core::Result<SignResult> Client::SignForWalletWithOrg(const core::Context& ctx,
                                                      std::string_view wallet_id,
                                                      std::string_view message_hex,
                                                      std::string_view org_id) const {
  if (APIURL.empty()) return core::Fail(Failure(kOpSign, kNoAPIURL));
  if (wallet_id.empty()) return core::Fail(Failure(kOpSign, "wallet_id required"));
  if (message_hex.empty()) return core::Fail(Failure(kOpSign, "message required (hex-encoded)"));
  if (org_id.empty()) return core::Fail(Failure(kOpSign, kNoOrgID));

  // Filled by position with three strings, so a swapped pair would still compile: message, tenant,
  // wallet.
  std::string body = json::Marshal(
      internal::signRequest{std::string(message_hex), std::string(org_id), std::string(wallet_id)});
  SignResult signed_result;
  core::Error err = internal::Exchange(
      *this, ctx, kOpSign, "/sign", std::move(body),
      [&](const internal::Answer& answer) -> core::Error {
        internal::signResultWire result;
        if (core::Error decode_err = json::Unmarshal(answer.body, &result)) {
          return internal::DecodeFailure(*this, kOpSign, answer.status, decode_err, answer.body);
        }
        if (!IsSuccess(result.ResultType)) {
          return ResultTypeFailure(*this, kOpSign, result.ResultType, result.Error);
        }
        // Only the signature is required; an empty SessionID is passed on to the caller.
        if (result.Signature.empty()) {
          return Failure(kOpSign, "no signature returned from MPC cluster");
        }
        signed_result = SignResult{.Signature = std::move(result.Signature),
                                   .SessionID = std::move(result.SessionID)};
        return {};
      });
  if (err) return core::Fail(err);
  return signed_result;
}

}  // namespace mchain
