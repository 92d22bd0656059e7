#include <utility>

#include "internal/json/json.h"
#include "internal/txassembler/errors.h"
#include "internal/txassembler/rpc_call_internal.h"

namespace txassembler::rpc {
namespace {

struct Request {
  uint64_t id = 0;
  std::string jsonrpc;
  std::string method;
  std::vector<std::string> params;
};

constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kFirstBackoff{200};

bool IsContextError(const core::Error& err) {
  return err.Is(core::Canceled) || err.Is(core::DeadlineExceeded);
}

}  // namespace
}  // namespace txassembler::rpc

template <>
struct json::Fields<txassembler::rpc::Request> {
  using R = txassembler::rpc::Request;
  static constexpr std::string_view kName = "rpcRequest";
  static constexpr auto kList =
      std::make_tuple(Field("id", &R::id), Field("jsonrpc", &R::jsonrpc),
                      Field("method", &R::method), Field("params", &R::params));
};

template <>
struct json::Fields<txassembler::rpc::ErrorObject> {
  using E = txassembler::rpc::ErrorObject;
  static constexpr std::string_view kName = "rpcError";
  static constexpr auto kList =
      std::make_tuple(Field("code", &E::code), Field("message", &E::message));
};

template <>
struct json::Fields<txassembler::rpc::Response> {
  using R = txassembler::rpc::Response;
  static constexpr std::string_view kName = "rpcResponse";
  static constexpr auto kList =
      std::make_tuple(Field("result", &R::result), Field("error", &R::error));
};

namespace txassembler::rpc {

std::string RequestBody(const Call& call) {
  return json::Marshal(Request{call.id, "2.0", call.method, call.params});
}

bool IsTransient(const core::Error& err) {
  const std::string& text = err.Message();
  for (std::string_view mark : {"HTTP 502", "HTTP 503", "HTTP 504", "transport:"}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

core::Result<Response> CallOnce(const core::Context& ctx, const Call& call,
                                const std::string& body) {
  auto [attempt_ctx, cancel] = core::WithTimeout(ctx, call.timeout);
  httpc::Request req;
  req.method = "POST";
  req.url = call.url;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = body;
  core::Result<httpc::Response> resp = call.client->Do(attempt_ctx, req);
  cancel();
  if (!resp) {
    if (IsContextError(resp.error())) return core::Fail(resp.error());
    return core::Fail(core::Error::Wrapping(
        "txassembler: " + call.method + " transport: " + resp.error().Message(), resp.error()));
  }
  if (resp->status < 200 || resp->status > 299) {
    return core::Fail(NewRPCError(RPCError{.Method = call.method,
                                           .Code = 0,
                                           .HTTPStatus = resp->status,
                                           .Message = CutText(resp->body)}));
  }
  Response out;
  if (core::Error err = json::Unmarshal(resp->body, &out)) {
    return core::Fail(core::Error::Wrapping("txassembler: " + call.method +
                                                " decode: " + err.Message() +
                                                " (body=" + CutText(resp->body) + ")",
                                            err));
  }
  return out;
}

core::Result<Response> CallWithRetry(const core::Context& ctx, const Call& call) {
  const std::string body = RequestBody(call);
  core::Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      const std::chrono::nanoseconds wait = kFirstBackoff * (1 << (attempt - 2));
      core::Error err = call.sleep ? call.sleep(ctx, wait) : ctx.WaitFor(wait);
      if (err) return core::Fail(err);
    }
    core::Result<Response> r = CallOnce(ctx, call, body);
    if (r) return r;
    last = r.error();
    if (IsContextError(last) || !IsTransient(last)) break;
  }
  return core::Fail(last);
}

}  // namespace txassembler::rpc
