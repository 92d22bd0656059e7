// The deposit-check route and the two administrative routes, and their pure helpers.
#include "service/api/ops_routes.h"

#include <cmath>
#include <utility>

#include "internal/depositcheck/client.h"
#include "mivo/ctx.h"
#include "service/api/api.h"
#include "service/api/catalogue.h"
#include "service/api/network_name.h"
#include "service/api/swaps_handler.h"

namespace bridge {
namespace {

// The reset route's optional body.
struct adminResetReq {
  // False unless the body says otherwise, so an absent body or a missing "force" key keeps the
  // refusal of paid swaps in place.
  bool Force = false;
};

}  // namespace
}  // namespace bridge

// A specialization of json::Fields cannot be declared inside namespace bridge, so the namespace is
// closed here and reopened below. It has to come before resetSwap, whose Bind needs the field
// list.
template <>
struct json::Fields<bridge::adminResetReq> {
  static constexpr std::string_view kName = "adminResetReq";
  static constexpr auto kList =
      std::make_tuple(json::Field("force", &bridge::adminResetReq::Force));
};

namespace bridge {
namespace {

// A swap whose payout went out, or whose deposit is going or went back: a reset would sign and
// pay it a second time.
bool resetWouldPayTwice(SwapStatus status) {
  // Any other status may be reset without force, including kBridgeTransferPendingBroadcasting,
  // where a raw transaction already exists but the payout is not recorded as completed.
  return status == SwapStatus::kCompleted || status == SwapStatus::kRefunding ||
         status == SwapStatus::kRefunded;
}

errorAnswer badRequest(std::string code, std::string detail) {
  return errorAnswer{400, apiError{std::move(code), std::move(detail)}};
}

core::Error writeAdminError(mivo::Ctx& c, int status, std::string error) {
  return c.JSON(status, adminError{std::move(error)});
}

// Applies `change` to swap `id` and answers {"data": the patched swap}, 404 or 500.
core::Error patchAndAnswer(mivo::Ctx& c, SwapStore& store, const std::string& id,
                           const SwapChange& change, std::string_view what) {
  // The answer is built from the record Patch returns, so it shows the swap as this change left
  // it, without a second read.
  core::Result<Swap> s = store.Patch(c.Context(), id, change);
  if (!s) {
    // Tested before the logging, so a mistyped id gives a plain 404 and no error line.
    if (s.error().Is(ErrSwapNotFound)) return writeAdminError(c, 404, "not_found");
    c.Log().Error("administrative change failed", "action", what, "swap_id", id, "err", s.error());
    return writeAdminError(c, storeUnavailable(s.error()) ? 503 : 500, s.error().Message());
  }
  c.Log().Warn("administrative change applied", "action", what, "swap_id", id, "status", s->Status);
  return c.JSON(200, envelope<serverSwap>{toServerSwap(*s)});
}

}  // namespace

errorAnswer depositCheckErrToHTTP(const core::Error& err) {
  // Networks the checker cannot handle are told apart from failed lookups: a Polkadot request
  // gives 501, while an Ethereum endpoint that refuses the connection gives 502.
  if (err.Is(depositcheck::ErrUnsupportedNetwork) ||
      err.Is(depositcheck::ErrSubstrateNotImplemented)) {
    return errorAnswer{501, apiError{"unsupported_network", err.Message()}};
  }
  return errorAnswer{502, apiError{"upstream_failed", err.Message()}};
}

// Everything the earlier signing produced is cleared together, so no old signature or hash is left
// beside the new status. DestNonce is deliberately not in the list: keeping it lets a new
// signature replace the earlier payout instead of adding a second one.
void resetSwapChange(Swap& s) {
  s.Status = SwapStatus::kBridgeTransferPending;
  s.MPCSessionID.clear();
  s.Signature.clear();
  s.DestRawTx.clear();
  s.DestTxHash.clear();
}

SwapChange injectRawTxChange(std::string raw_tx) {
  // The lambda owns the text and copies it into the swap rather than moving it, so the change
  // gives the same result if it is applied more than once.
  return [raw_tx = std::move(raw_tx)](Swap& s) {
    s.DestRawTx = raw_tx;
    // The old hash belongs to the transaction being replaced. Signature and MPCSessionID stay as
    // they were.
    s.DestTxHash.clear();
    s.Status = SwapStatus::kBridgeTransferPendingBroadcasting;
  };
}

core::Error API::checkDeposit(mivo::Ctx& c) const {
  checkDepositReq req;
  if (core::Error err = c.Bind(&req)) {
    return writeErrorAnswer(c, bindFailure(err));
  }
  // Comes before the name check, so an empty network is reported as a missing parameter and not as
  // a bad name.
  if (req.Network.empty() || req.Address.empty()) {
    return writeErrorAnswer(c, badRequest("missing_params", "required: network, address"));
  }
  // A value comes back only for a refused name, so the checker is asked only about networks that
  // passed the catalogue check.
  if (auto bad = checkNetworkName(config_, "network", req.Network)) {
    return writeErrorAnswer(c, *bad);
  }
  // Zero passes. NaN passes too, because it compares false with everything; the finiteness check
  // below catches it.
  if (req.Amount < 0) {
    return writeErrorAnswer(c, badRequest("bad_amount", "amount must be >= 0"));
  }
  // An amount too large for a float decodes as infinity; its answer could not be written.
  if (!std::isfinite(req.Amount)) {
    return writeErrorAnswer(c, badRequest("bad_amount", "amount must be a finite number"));
  }
  core::Result<bool> ok =
      deposit_checker_->Check(c.Context(), depositcheck::CheckParams{
                                               .NetworkInternalName = req.Network,
                                               .Address = req.Address,
                                               .Asset = req.Asset,
                                               .RequiredAmount = req.Amount,
                                           });
  // Only a failed lookup is an error. A deposit that falls short is a normal 200 answer with
  // Confirmed false.
  if (!ok) return writeErrorAnswer(c, depositCheckErrToHTTP(ok.error()));
  return c.JSON(200, checkDepositResp{.Address = req.Address,
                                      .Asset = req.Asset,
                                      .Confirmed = *ok,
                                      .Network = req.Network,
                                      .RequiredAmount = req.Amount});
}

core::Error API::resetSwap(mivo::Ctx& c) const {
  const std::string id(c.Params("id"));
  if (id.empty()) return writeAdminError(c, 400, "missing_id");
  adminResetReq req;
  // Bind is skipped for an empty body, so a bare POST works and means "no force".
  if (!c.Body().empty()) {
    if (core::Error err = c.Bind(&req)) {
      return writeErrorAnswer(c, bindFailure(err));
    }
  }
  // Decided on the record inside the Patch: a swap that became final meanwhile is refused too.
  bool refused = false;
  // At most one of the two flags is set. A completed swap gives `refused` without force and
  // `forced` with it; a swap still being broadcast sets neither.
  bool forced = false;
  SwapStatus seen = SwapStatus::kUnset;
  // `seen` is taken first because resetSwapChange overwrites the status. The results are assigned
  // afresh on each run, and the handler reads them after Patch has returned.
  const SwapChange change = [&](Swap& s) {
    seen = s.Status;
    refused = !req.Force && resetWouldPayTwice(s.Status);
    forced = req.Force && resetWouldPayTwice(s.Status);
    if (!refused) resetSwapChange(s);
  };
  core::Result<Swap> s = store_->Patch(c.Context(), id, change);
  if (!s) {
    if (s.error().Is(ErrSwapNotFound)) return writeAdminError(c, 404, "not_found");
    c.Log().Error("administrative change failed", "action", "reset", "swap_id", id, "err",
                  s.error());
    return writeAdminError(c, storeUnavailable(s.error()) ? 503 : 500, s.error().Message());
  }
  // A refused change leaves the record as it was and Patch still succeeds, so the refusal has to
  // be looked for separately from the store's errors.
  if (refused) {
    return writeAdminError(c, 409,
                           "swap is " + std::string(StatusText(seen)) +
                               "; a reset would pay it again (send {\"force\": true} to reset)");
  }
  // Logged in addition to the general line below, which can show only the new status; this one
  // keeps the status the swap had before.
  if (forced) {
    c.Log().Warn("forced reset of a swap that was paid or refunded", "swap_id", id, "was",
                 StatusText(seen));
  }
  c.Log().Warn("administrative change applied", "action", "reset", "swap_id", id, "status",
               s->Status);
  return c.JSON(200, envelope<serverSwap>{toServerSwap(*s)});
}

core::Error API::injectRawTx(mivo::Ctx& c) const {
  const std::string id(c.Params("id"));
  if (id.empty()) return writeAdminError(c, 400, "missing_id");
  adminInjectRawTxReq req;
  if (core::Error err = c.Bind(&req)) {
    return writeErrorAnswer(c, bindFailure(err));
  }
  // Emptiness is the only check made on the text; it is stored without being parsed as hexadecimal
  // or as a transaction.
  if (req.DestRawTx.empty()) return writeAdminError(c, 400, "dest_raw_tx required");
  return patchAndAnswer(c, *store_, id, injectRawTxChange(std::move(req.DestRawTx)),
                        "inject-raw-tx");
}

}  // namespace bridge
