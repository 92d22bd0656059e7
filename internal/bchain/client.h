#pragma once
// The bridge-chain JSON-RPC client. The bridge chain's nodes expose a bridge endpoint and a
// threshold endpoint; this service calls one method, "bridge_getInfo", on the bridge endpoint.
//
// Request: {"jsonrpc":"2.0","id":"<prefix>-<n>","method":…,"params":…} ("params" left out when
// there are none), POSTed with "Content-Type" and "Accept" "application/json", under a deadline
// of Timeout (10 s when not positive) derived from the caller's context. No retries.
//
// Request ids: on first use a prefix of 6 lowercase hex digits is drawn from the system's random
// source ("000000" if it fails) and installed atomically (the first installed prefix wins when
// threads race); each id is the prefix, "-", and the counter after incrementing it, so the first
// request of a client carries "<prefix>-1". The answer's id is not compared with the request's.
//
// Errors: every failure the node or the transport causes is an RPCError (typed, at the top of
// the returned error, As<RPCError>()):
// - an empty URL: Code -32601, "rpc url not configured (set BridgeRPCURL / ThresholdRPCURL)",
//   before any traffic;
// - a transport failure: Code -32000 with its text; an answer cut while its body was read:
//   HTTPStatus of the answer, "read response: <cause>";
// - 2xx: an undecodable body: HTTPStatus set, "decode response: <cause> (body=<first 200 bytes>…)";
//   an "error" object: its Code, Message and Data (HTTPStatus 0); a missing, empty or null
//   "result": -32603 "empty result"; a result that does not fit: -32603 "decode result: <cause>";
// - other statuses: the "error" object of a JSON-RPC body, with HTTPStatus set; else HTTPStatus
//   and "HTTP <status>: <first 256 bytes of the body>…".
// core::Canceled and core::DeadlineExceeded (the caller's context or the Timeout) are returned
// unwrapped; encoding failures are "bchain: marshal %s params: %w".
//
// Thread safety: safe for concurrent use once configured (the HTTP handlers share one client);
// the id counter is atomic and the prefix is installed with a compare-and-swap. REQUIRES: the
// public fields are not changed while calls are in flight.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "internal/bchain/bridge_info.h"
#include "internal/httpc/client.h"
#include "internal/json/json.h"

namespace bchain {

inline constexpr std::chrono::seconds kDefaultTimeout{10};

// Paths of the two endpoints under a node's base URL.
inline constexpr std::string_view kBridgePath = "/ext/bc/B/rpc";
inline constexpr std::string_view kThresholdPath = "/ext/bc/T/rpc";

struct RPCError {
  std::string Method;
  int64_t Code = 0;
  int HTTPStatus = 0;  // 0 when no HTTP status applies
  std::string Message;
  json::RawMessage Data;

  // "bchain: <method> HTTP <status>: <message>" when HTTPStatus is non-zero, else
  // "bchain: <method> rpc <code>: <message>".
  std::string Text() const;
};

// A core::Error carrying `e` (As<RPCError>()) with e.Text() as its message.
core::Error NewRPCError(RPCError e);

class Client {
 public:
  std::string BridgeRPCURL;
  std::string ThresholdRPCURL;
  // Per request; zero or negative means kDefaultTimeout.
  std::chrono::nanoseconds Timeout{0};
  // The HTTP client to send with; null: httpc::DefaultClient().
  std::shared_ptr<const httpc::Client> HTTPClient;

  // "bridge_getInfo" on BridgeRPCURL, without parameters.
  core::Result<BridgeInfo> GetBridgeInfo(const core::Context& ctx) const;

 private:
  // One call; the answer's non-empty "result" as a parsed value. A null `params` leaves the key
  // out of the request.
  core::Result<json::Value> rpc(const core::Context& ctx, const std::string& url,
                                std::string_view method, const json::Value* params) const;
  // The next request id (see the header comment).
  std::string nextID() const;

  mutable std::atomic<uint64_t> ids_{0};
  // 0 until installed; then kPrefixSet | the 24 prefix bits.
  mutable std::atomic<uint32_t> prefix_{0};
};

// A client for the node at `base_url`: BridgeRPCURL = base_url + kBridgePath and
// ThresholdRPCURL = base_url + kThresholdPath (plain concatenation: a trailing "/" stays).
std::unique_ptr<Client> NewClient(std::string_view base_url,
                                  std::chrono::nanoseconds timeout = kDefaultTimeout);

}  // namespace bchain
