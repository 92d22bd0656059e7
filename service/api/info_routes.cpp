// The bridge-information, profile, JSON-RPC and metrics routes, and their pure helpers.
#include "service/api/info_routes.h"

#include <string>
#include <utility>

#include "core/strings.h"
#include "internal/bchain/client.h"
#include "internal/json/json.h"
#include "mivo/bind.h"
#include "mivo/content_types.h"
#include "mivo/ctx.h"
#include "service/api/api.h"
#include "service/api/catalogue.h"
#include "service/api/raw_id.h"

namespace bridge {
namespace {

// The RPCError at the top of `err`'s chain, or nullptr when there is none or it is only wrapped.
const bchain::RPCError* topRPCError(const core::Error& err) {
  const bchain::RPCError* e = err.As<bchain::RPCError>();
  if (e == nullptr) return nullptr;
  // As<T> finds the first payload of the chain: the cause yields the same one exactly when the
  // top of the chain is only wrapping it.
  return err.Cause().As<bchain::RPCError>() == e ? nullptr : e;
}

void appendLine(std::string& out, std::string_view line) {
  out.append(line);
  out.push_back('\n');
}

}  // namespace

jsonrpcResp answerJSONRPC(const jsonrpcReq* req, const profile::BridgeProfile& active) {
  jsonrpcResp r;
  if (req == nullptr) {
    r.Error = jsonrpcError{kJSONRPCParseError, "parse error"};
    return r;
  }
  r.ID = req->ID;
  if (req->Method == kMethodGetProfile) {
    r.Result = profile::Metadata(&active);
  } else {
    r.Error = jsonrpcError{kJSONRPCMethodNotFound, "method not found"};
  }
  return r;
}

rpcErrAnswer rpcErrToHTTP(std::string_view operation, const core::Error& err) {
  const std::string code = std::string(operation) + "_failed";
  if (const bchain::RPCError* e = topRPCError(err)) {
    // A failure reported with a success status (an undecodable 2xx answer) is still a failure.
    const int status = e->HTTPStatus >= 400 && e->HTTPStatus <= 599 ? e->HTTPStatus : 502;
    return rpcErrAnswer{status, json::Marshal(rpcErrorBody{e->Code, e->Message, code})};
  }
  return rpcErrAnswer{502, json::Marshal(upstreamErrorBody{err.Message(), code})};
}

std::string metricsText(const profile::BridgeProfile& active,
                        const profile::ClassicalCompatCounters& counters) {
  const std::string name = core::Quote(active.Name);
  std::string out;
  appendLine(out,
             "# HELP bridge_classical_compat_total Count of classical-compat gate traversals "
             "broken down by primitive.");
  appendLine(out, "# TYPE bridge_classical_compat_total counter");
  for (profile::ClassicalPrimitive p : profile::kClassicalPrimitives) {
    appendLine(out, "bridge_classical_compat_total{profile=" + name +
                        ",primitive=" + core::Quote(profile::PrimitiveLabel(p)) + "} " +
                        std::to_string(counters.Load(p)));
  }
  appendLine(out,
             "# HELP bridge_profile_post_quantum_end_to_end 1 iff the active bridge profile is "
             "labelled E2E-PQ.");
  appendLine(out, "# TYPE bridge_profile_post_quantum_end_to_end gauge");
  appendLine(out, "bridge_profile_post_quantum_end_to_end{profile=" + name + "} " +
                      (active.PostQuantumEndToEnd ? "1" : "0"));
  return out;
}

core::Error API::getProfile(mivo::Ctx& c) const {
  return c.JSON(200, profile::Metadata(&profile_));
}

core::Error API::jsonRPC(mivo::Ctx& c) const {
  // Bound like every route's body (a form's "id" and "params" become raw JSON as the binder
  // says); a body the binder cannot read, of any type, is a parse error.
  jsonrpcReq req;
  bool decoded = !c.Bind(&req);
  // A JSON body's id is echoed with the bytes the client wrote; an id the decoder cannot hold
  // faithfully (1e400, a lone surrogate) is read as null so the rest of the body decides.
  if (mivo::ClassifyContentType(c.Header("Content-Type")) == mivo::BodyFormat::kJSON) {
    const std::string_view body = c.Body();
    if (auto found = findRawID(body); found && *found) {
      const rawIDMember& id = **found;
      if (!decoded) {
        std::string with_null(body.substr(0, id.begin));
        with_null += "null";
        with_null += body.substr(id.end);
        req = jsonrpcReq{};
        decoded = !json::Unmarshal(with_null, &req);
      }
      if (decoded) req.ID = json::RawMessage{id.compact};
    }
  }
  return c.JSON(200, answerJSONRPC(decoded ? &req : nullptr, profile_));
}

core::Error API::metrics(mivo::Ctx& c) const {
  return c.Send(200, kMetricsContentType,
                metricsText(profile_, profile::classicalCompatCounters()));
}

core::Error API::bridgeInfo(mivo::Ctx& c) const {
  core::Result<bchain::BridgeInfo> info = bchain_->GetBridgeInfo(c.Context());
  if (!info) {
    c.Log().Warn("bridge info: bridge chain call failed", "err", info.error());
    rpcErrAnswer a = rpcErrToHTTP("getBridgeInfo", info.error());
    return c.Send(a.Status, mivo::kContentTypeJSON, std::move(a.Body));
  }
  return c.JSON(200, envelope<bchain::BridgeInfo>{std::move(*info)});
}

}  // namespace bridge
