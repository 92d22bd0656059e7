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

std::string storeMetricsText(const EngineFigures& f) {
  std::string out;
  auto family = [&](std::string_view name, std::string_view type, std::string_view help) {
    appendLine(out, "# HELP " + std::string(name) + " " + std::string(help));
    appendLine(out, "# TYPE " + std::string(name) + " " + std::string(type));
  };
  auto sample = [&](std::string_view name, auto value) {
    appendLine(out, std::string(name) + " " + std::to_string(value));
  };
  family("bridge_store_level_tables", "gauge", "Tables in each level of the swap store's engine.");
  for (const EngineLevelFigures& l : f.Levels) {
    sample("bridge_store_level_tables{level=\"" + std::to_string(l.Level) + "\"}", l.Tables);
  }
  family("bridge_store_level_bytes", "gauge", "Bytes of the tables in each level.");
  for (const EngineLevelFigures& l : f.Levels) {
    sample("bridge_store_level_bytes{level=\"" + std::to_string(l.Level) + "\"}", l.Bytes);
  }
  family("bridge_store_level0_tables", "gauge", "Tables in level 0.");
  sample("bridge_store_level0_tables", f.Level0Tables);
  family("bridge_store_level0_stall_tables", "gauge",
         "Level-0 table count at which writes wait for compaction.");
  sample("bridge_store_level0_stall_tables", f.Level0StallTables);
  family("bridge_store_write_stalls_total", "counter",
         "Times writes waited for level 0 to drain since the store opened.");
  sample("bridge_store_write_stalls_total", f.WriteStalls);
  family("bridge_store_write_stall_milliseconds_total", "counter",
         "Total time writes waited for level 0 to drain.");
  sample("bridge_store_write_stall_milliseconds_total", f.WriteStallMs);
  family("bridge_store_value_log_bytes", "gauge", "Bytes written into the value-log files.");
  sample("bridge_store_value_log_bytes", f.ValueLogBytes);
  family("bridge_store_compactions_total", "counter", "Compactions done since the store opened.");
  sample("bridge_store_compactions_total", f.CompactionsDone);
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
  std::string text = metricsText(profile_, profile::classicalCompatCounters());
  if (store_figures_) text += storeMetricsText(store_figures_());
  return c.Send(200, kMetricsContentType, std::move(text));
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
