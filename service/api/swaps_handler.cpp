// The quote, create-swap, list-swaps and get-swap routes, and their pure helpers.
#include "service/api/swaps_handler.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "core/strings.h"
#include "internal/chains/address_type.h"
#include "internal/mchain/errors.h"
#include "internal/mchain/wallet.h"
#include "mivo/ctx.h"
#include "service/api/api.h"
#include "service/api/catalogue.h"
#include "service/api/network_name.h"
#include "service/api/swap_limits.h"

namespace bridge {
namespace {

// Joins the wallet's name and address in a swap's DepositAddress: name "w1" and address "0xab" are
// stored as "w1###0xab".
constexpr std::string_view kDepositAddressSeparator = "###";

errorAnswer badRequest(std::string code, std::string detail) {
  return errorAnswer{400, apiError{std::move(code), std::move(detail)}};
}

// Text without one leading "+" (the numeric parsers take "-" only).
std::string_view withoutPlus(std::string_view text) {
  // "+5" becomes "5". A lone "+", "+-5" and "++5" are returned whole, so that from_chars, which
  // takes no plus sign, refuses them.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  return text;
}

}  // namespace

// Copies DestRawTx whatever the status is, so the swap routes answer through toPublicSwap, which
// builds on this copy.
serverSwap toServerSwap(const Swap& s) {
  serverSwap v;
  v.ID = s.ID;
  v.Status = s.Status;
  v.SourceNetwork = s.SourceNetwork;
  v.DestinationNetwork = s.DestinationNetwork;
  v.DepositAddress = s.DepositAddress;
  v.ReleaseAddress = s.ReleaseAddress;
  v.ReceiveAmount = s.ReceiveAmount;
  v.Signature = s.Signature;
  v.SourceTxHash = s.SourceTxHash;
  v.DestTxHash = s.DestTxHash;
  v.DestRawTx = s.DestRawTx;
  v.LastError = s.LastError;
  v.RefundTxHash = s.RefundTxHash;
  return v;
}

serverSwap toPublicSwap(const Swap& s) {
  serverSwap v = toServerSwap(s);
  // The raw transaction is shown for a completed swap only. It is cleared in the copy, so the
  // stored swap keeps it.
  if (s.Status != SwapStatus::kCompleted) v.DestRawTx.clear();
  return v;
}

serverQuote toServerQuote(const QuoteResult& q) {
  serverQuote v;
  v.ReceiveAmount = q.ReceiveAmount;
  v.MinReceiveAmount = q.MinReceiveAmount;
  v.ServiceFee = q.ServiceFee;
  v.AvgCompletion = q.AvgCompletion;
  v.TotalFee = q.TotalFee;
  v.Slippage = q.Slippage;
  return v;
}

// Turns a failed wallet call into an answer whose code starts with `operation`: "createSwap" gives
// "createSwap_keygen_failed", "createSwap_release" gives "createSwap_release_keygen_failed". An
// upstream status from 400 to 599 is passed on, so 429 stays 429, while 200 becomes 502. The
// unsupported chain is tested first, because the last return would otherwise report it as 502.
errorAnswer mpcErrToHTTP(std::string_view operation, const core::Error& err) {
  const std::string op(operation);
  if (err.Is(mchain::ErrSubstrateNotImplemented)) {
    return errorAnswer{501, apiError{op + "_unsupported_chain", err.Message()}};
  }
  if (const mchain::MPCError* m = err.As<mchain::MPCError>()) {
    // A 2xx answer that could not be used is still a failure of the upstream service.
    const int status = m->HTTPStatus >= 400 && m->HTTPStatus <= 599 ? m->HTTPStatus : 502;
    return errorAnswer{status, apiError{op + "_keygen_failed", m->Message}};
  }
  return errorAnswer{502, apiError{op + "_keygen_failed", err.Message()}};
}

errorAnswer quoteErrToHTTP(const core::Error& err) {
  // An unknown price is answered as a condition of the service (503); other quote errors are put
  // down to the request (400).
  if (err.Is(ErrPriceUnknown)) return errorAnswer{503, apiError{"price_unknown", err.Message()}};
  return badRequest("quote_failed", err.Message());
}

std::optional<errorAnswer> checkCatalogueNetwork(const Config& cfg, std::string_view field,
                                                 std::string_view network) {
  // An empty catalogue turns the check off, so any name passes. Otherwise the name must equal a
  // listed one byte for byte.
  if (cfg.Networks.empty()) return std::nullopt;
  for (const Network& n : cfg.Networks) {
    if (n.InternalName == network) return std::nullopt;
  }
  return badRequest("unknown_network", "unknown " + std::string(field) + " " +
                                           core::Quote(network) +
                                           " (not in the network catalogue)");
}

std::optional<errorAnswer> checkCatalogueAsset(const Config& cfg, AssetSide side,
                                               std::string_view network, std::string_view asset) {
  const Network* net = nullptr;
  for (const Network& n : cfg.Networks) {
    if (n.InternalName == network) {
      net = &n;
      break;
    }
  }
  // A network outside the catalogue is not judged here, which also covers an empty catalogue;
  // refusing such names is left to the network checks.
  if (net == nullptr) return std::nullopt;
  const bool source = side == AssetSide::kSource;
  // Only the destination may leave its asset out. An empty source asset skips both matches below
  // and ends as unsupported_source_asset, which matters for createSwap, whose list of required
  // fields does not name it.
  if (!source && asset.empty()) return std::nullopt;
  if (!asset.empty() && core::EqualFold(asset, net->NativeCurrency)) return std::nullopt;
  // As a source, a token counts only on networks with ETH-type addresses; on others just the
  // native currency passes. A destination may be a token on any listed network.
  const bool tokens_allowed = !source || chains::AddressTypeFor(network) == chains::kAddressTypeETH;
  // Tokens may be unset, and then only the native currency can pass. The token's network is
  // compared exactly, its asset without regard to case.
  if (tokens_allowed && cfg.Tokens && !asset.empty()) {
    for (const Token& t : *cfg.Tokens) {
      if (t.Network == network && core::EqualFold(t.Asset, asset)) return std::nullopt;
    }
  }
  const std::string field = source ? "source_asset" : "destination_asset";
  std::string detail = field + " " + core::Quote(asset) + " is not ";
  detail += tokens_allowed ? "the native currency or a token of " : "the native currency of ";
  detail += std::string(network);
  return badRequest(source ? "unsupported_source_asset" : "unsupported_destination_asset", detail);
}

std::optional<errorAnswer> checkAddress(const Config& cfg, std::string_view field,
                                        std::string_view network, std::string_view address) {
  if (cfg.Networks.empty()) return std::nullopt;
  // The form is known here for ETH-type networks only, so an address of any other network passes
  // unchecked.
  if (chains::AddressTypeFor(network) != chains::kAddressTypeETH) return std::nullopt;
  // 42 characters are "0x" or "0X" and 40 hex digits in either case. The size is tested first, so
  // that an empty address is never indexed.
  bool ok = address.size() == 42 && address[0] == '0' && (address[1] == 'x' || address[1] == 'X');
  for (size_t i = 2; ok && i < address.size(); ++i) {
    const char ch = address[i];
    ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  }
  if (ok) return std::nullopt;
  return badRequest("bad_address", std::string(field) + " " + core::Quote(address) +
                                       " is not a valid address of " + std::string(network));
}

std::optional<double> parseQuoteAmount(std::string_view text) {
  text = withoutPlus(text);
  double v = 0;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, v, std::chars_format::general);
  // The whole text must be used up: "1.5x" stops at the x and is refused, while "1e3" gives 1000.
  // A number too large for a double, such as 1e400, fails through r.ec.
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  // from_chars also reads "inf" and "nan", which have to be turned away here.
  if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
  return v;
}

// Any other text, such as "yes" or an empty one, means false and is not reported as an error.
bool parseRefuel(std::string_view text) { return text == "1" || core::EqualFold(text, "true"); }

int parseLimit(std::string_view text) {
  text = withoutPlus(text);
  int v = 0;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, v);
  // Text that is no positive int gives 0, the value for no limit, rather than an error: "abc",
  // "10x", "-3" and 99999999999, which overflows, all end here.
  if (r.ec != std::errc() || r.ptr != end || v <= 0) return 0;
  return v;
}

core::Error API::quote(mivo::Ctx& c) const {
  QuoteInput in;
  in.SourceNetwork = c.Query("source_network");
  in.SourceAsset = c.Query("source_token");
  in.DestinationNetwork = c.Query("destination_network");
  in.DestinationAsset = c.Query("destination_token");
  // Kept as text until the presence check is done, so that an absent amount answers missing_params
  // and "abc" answers bad_amount.
  const std::string amount = c.Query("amount");
  in.Refuel = parseRefuel(c.Query("refuel"));
  if (in.SourceNetwork.empty() || in.SourceAsset.empty() || in.DestinationNetwork.empty() ||
      in.DestinationAsset.empty() || amount.empty()) {
    return writeErrorAnswer(
        c, badRequest("missing_params",
                      "required: source_network, source_token, destination_network, "
                      "destination_token, amount"));
  }
  for (auto [field, name] : {std::pair{"source_network", &in.SourceNetwork},
                             std::pair{"destination_network", &in.DestinationNetwork}}) {
    if (auto bad = checkNetworkName(config_, field, *name)) return writeErrorAnswer(c, *bad);
  }
  std::optional<double> parsed = parseQuoteAmount(amount);
  if (!parsed) {
    return writeErrorAnswer(c, badRequest("bad_amount", "amount must be a positive number"));
  }
  in.Amount = *parsed;
  if (auto bad =
          checkCatalogueAsset(config_, AssetSide::kSource, in.SourceNetwork, in.SourceAsset)) {
    return writeErrorAnswer(c, *bad);
  }
  if (auto bad = checkCatalogueAsset(config_, AssetSide::kDestination, in.DestinationNetwork,
                                     in.DestinationAsset)) {
    return writeErrorAnswer(c, *bad);
  }
  // The quote is asked for last, so that names, amount and assets have passed their checks before
  // the pricing code sees them.
  core::Result<QuoteResult> q = quotes_.Quote(c.Context(), in);
  if (!q) return writeErrorAnswer(c, quoteErrToHTTP(q.error()));
  return c.JSON(200, envelope<quoteData>{quoteData{.Quote = toServerQuote(*q)}});
}

// Runs from cheap to lasting steps: check the request, quote it, create wallets if asked to, then
// store the swap. Keep new checks above the keygen call, so that a refused request leaves no
// wallet behind. Each failure answers at once, so the order also decides which error a client sees
// when several apply.
core::Error API::createSwap(mivo::Ctx& c) const {
  createSwapReq req;
  if (core::Error err = c.Bind(&req)) {
    return writeErrorAnswer(c, bindFailure(err));
  }
  if (req.SourceNetwork.empty() || req.DestinationNetwork.empty() ||
      req.DestinationAddress.empty()) {
    return writeErrorAnswer(
        c, badRequest("missing_params",
                      "required: source_network, destination_network, destination_address"));
  }
  for (auto [field, name] : {std::pair{"source_network", &req.SourceNetwork},
                             std::pair{"destination_network", &req.DestinationNetwork}}) {
    if (auto bad = checkNetworkName(config_, field, *name)) return writeErrorAnswer(c, *bad);
  }
  // Done before the catalogue and address checks, whose messages quote the client's text, so that
  // the quoted text is already bounded.
  if (auto bad = checkSwapFieldLengths(req)) return writeErrorAnswer(c, *bad);
  // Written as a negation so that NaN, which compares false with everything, is refused too.
  // Infinity passes this test and is caught by the next one.
  if (!(req.Amount > 0)) {
    return writeErrorAnswer(c, badRequest("bad_amount", "amount must be > 0"));
  }
  if (!std::isfinite(req.Amount)) {
    return writeErrorAnswer(c, badRequest("bad_amount", "amount must be a finite number"));
  }

  if (auto bad =
          checkCatalogueAsset(config_, AssetSide::kSource, req.SourceNetwork, req.SourceAsset)) {
    return writeErrorAnswer(c, *bad);
  }
  if (auto bad = checkCatalogueAsset(config_, AssetSide::kDestination, req.DestinationNetwork,
                                     req.DestinationAsset)) {
    return writeErrorAnswer(c, *bad);
  }
  if (auto bad = checkAddress(config_, "destination_address", req.DestinationNetwork,
                              req.DestinationAddress)) {
    return writeErrorAnswer(c, *bad);
  }
  // The sender gets the refund on the source network.
  if (!req.Sender.empty()) {
    if (auto bad = checkAddress(config_, "sender", req.SourceNetwork, req.Sender)) {
      return writeErrorAnswer(c, *bad);
    }
  }

  // The request's own context goes to the quote, the wallet calls and the store, so a client that
  // closes its connection ends a slow keygen instead of leaving the route waiting.
  const core::Context ctx = c.Context();
  core::Result<QuoteResult> q =
      quotes_.Quote(ctx, QuoteInput{.Amount = req.Amount,
                                    .SourceNetwork = req.SourceNetwork,
                                    .SourceAsset = req.SourceAsset,
                                    .DestinationNetwork = req.DestinationNetwork,
                                    .DestinationAsset = req.DestinationAsset,
                                    .Refuel = req.Refuel});
  if (!q) return writeErrorAnswer(c, quoteErrToHTTP(q.error()));

  // Both stay empty without use_deposit_address, and the swap is then stored with no deposit or
  // release address set here.
  std::optional<mchain::Wallet> deposit;
  std::optional<mchain::Wallet> release;
  if (req.UseDepositAddress) {
    // Must come before the keygen call below, which reads OrgID through this pointer.
    if (mpc_ == nullptr) {
      return writeErrorAnswer(
          c, errorAnswer{503, apiError{"mpc_unavailable",
                                       "use_deposit_address=true requires --mpc-url; configure "
                                       "the MPC keygen URL or set use_deposit_address=false"}});
    }
    // A release wallet is minted once per destination network and kept for good: only networks
    // of the catalogue get one, so arbitrary names cannot mint wallets or grow the wallet file.
    if (auto bad = checkCatalogueNetwork(config_, "destination_network", req.DestinationNetwork)) {
      return writeErrorAnswer(c, *bad);
    }
    // The deposit wallet is requested anew for each swap, on the source network. The release
    // wallet further down is looked up by destination network and shared by its swaps.
    core::Result<mchain::Wallet> w =
        mpc_->KeygenForDepositWithOrg(ctx, req.SourceNetwork, mpc_->OrgID);
    if (!w) {
      c.Log().Warn("create swap: deposit wallet keygen failed", "network", req.SourceNetwork, "err",
                   w.error());
      return writeErrorAnswer(c, mpcErrToHTTP("createSwap", w.error()));
    }
    deposit = std::move(*w);
    // The release store is optional: without one the swap is still created, with its release
    // fields left unset.
    if (release_store_ != nullptr) {
      core::Result<mchain::Wallet> rw = release_store_->GetOrCreate(ctx, req.DestinationNetwork);
      if (!rw) {
        c.Log().Warn("create swap: release wallet unavailable", "network", req.DestinationNetwork,
                     "err", rw.error());
        return writeErrorAnswer(c, mpcErrToHTTP("createSwap_release", rw.error()));
      }
      release = std::move(*rw);
    }
  }

  Swap s;
  s.Status = SwapStatus::kUserDepositPending;
  s.Amount = req.Amount;
  s.SourceNetwork = req.SourceNetwork;
  s.SourceAsset = req.SourceAsset;
  s.DestinationNetwork = req.DestinationNetwork;
  s.DestinationAsset = req.DestinationAsset;
  s.DestinationAddress = req.DestinationAddress;
  s.Sender = req.Sender.empty() ? req.DestinationAddress : req.Sender;
  s.Refuel = req.Refuel;
  s.UseDepositAddress = req.UseDepositAddress;
  s.UseTeleporter = false;
  s.AppName = req.AppName;
  if (deposit) {
    s.DepositAddress = deposit->Name + std::string(kDepositAddressSeparator) + deposit->Address;
  }
  if (release) {
    s.ReleaseWalletID = release->Name;
    s.ReleaseAddress = release->Address;
  }
  // These amounts are those of the quote made for this request, so the swap keeps them even if a
  // later quote differs.
  s.ReceiveAmount = q->ReceiveAmount;
  s.MinReceiveAmount = q->MinReceiveAmount;
  s.ServiceFee = q->ServiceFee;

  // Create gets the swap by pointer and the answer is built from the same object afterwards, so
  // whatever Create writes into it reaches the client.
  if (core::Error err = store_->Create(ctx, &s)) {
    // An outage is logged by the store when it begins, not once per refused request; a client
    // that went away (its request cancelled) is no failure of the store.
    if (!storeUnavailable(err) && err != core::Canceled) {
      c.Log().Error("create swap: store failed", "err", err);
    }
    return writeErrorAnswer(c, storeFailure(err));
  }
  return c.JSON(200, envelope<serverSwap>{toPublicSwap(s)});
}

core::Error API::listSwaps(mivo::Ctx& c) const {
  SwapFilter filter;
  const std::string status = c.Query("status");
  if (!status.empty()) {
    // A status is matched byte for byte: a text that names none matches no swap.
    filter.Status = ParseSwapStatus(status);
    // Answers an empty list at once: going on with an unset Status would look the same as a
    // request that gave no status at all.
    if (!filter.Status) return c.JSON(200, envelope<std::vector<serverSwap>>{});
  }
  filter.SourceNetwork = c.Query("source_network");
  // With the default bound of 1000, limit=3 stays 3, while limit=5000, limit=abc and no limit each
  // become 1000. Only a bound of 0 lets an unlimited list through.
  filter.Limit = boundedListLimit(parseLimit(c.Query("limit")), list_max_);
  core::Result<std::vector<Swap>> swaps = store_->List(c.Context(), filter);
  if (!swaps) {
    return writeErrorAnswer(c, storeFailure(swaps.error()));
  }
  envelope<std::vector<serverSwap>> out;
  out.Data.reserve(swaps->size());
  for (const Swap& s : *swaps) out.Data.push_back(toPublicSwap(s));
  return c.JSON(200, out);
}

core::Error API::getSwap(mivo::Ctx& c) const {
  const std::string id(c.Params("id"));
  if (id.empty()) {
    return writeErrorAnswer(
        c, badRequest("missing_id", "GET /v1/bridge/swaps/:id requires a swap id"));
  }
  core::Result<Swap> s = store_->Get(c.Context(), id);
  if (!s) {
    // Only this error means that the id is unknown. Other store errors go through storeFailure, so
    // that an outage is not told to the client as a missing swap.
    if (s.error().Is(ErrSwapNotFound)) {
      return writeErrorAnswer(c, errorAnswer{404, apiError{"not_found", "no swap with id " + id}});
    }
    return writeErrorAnswer(c, storeFailure(s.error()));
  }
  return c.JSON(200, envelope<serverSwap>{toPublicSwap(*s)});
}

}  // namespace bridge
