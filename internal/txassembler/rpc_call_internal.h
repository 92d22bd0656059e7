#pragma once
// The JSON-RPC exchange behind RPCProvider (private to the component): the request body, one
// attempt, and the retry loop. The rules are stated in rpc_provider.h.
//
// Thread safety: pure functions over their arguments (the client is thread-safe).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "internal/httpc/client.h"
#include "internal/jsonrpc/wire.h"

namespace txassembler::rpc {

// The answer shape: {"result": string, "error": {"code", "message", "data"}}; absent or null
// members stay empty.
using Response = jsonrpc::Response<std::optional<std::string>>;

using SleepFunc = std::function<core::Error(const core::Context&, std::chrono::nanoseconds)>;

struct Call {
  const httpc::Client* client = nullptr;  // REQUIRES: not null
  std::string url;
  std::string method;
  std::vector<std::string> params;
  uint64_t id = 0;
  std::chrono::nanoseconds timeout{0};  // per attempt; REQUIRES: > 0
  SleepFunc sleep;                      // empty: ctx.WaitFor
};

// The request body: {"id":…,"jsonrpc":"2.0","method":…,"params":[…]}.
std::string RequestBody(const Call& call);

// True for the failures worth another attempt (gateway statuses and transport failures).
bool IsTransient(const core::Error& err);

// One POST of `body` under a deadline of call.timeout derived from `ctx`.
core::Result<Response> CallOnce(const core::Context& ctx, const Call& call,
                                const std::string& body);

// Up to three attempts of CallOnce with the same body, waiting 200 ms and 400 ms in between.
core::Result<Response> CallWithRetry(const core::Context& ctx, const Call& call);

}  // namespace txassembler::rpc
