/*
 * Carries out one JSON-RPC exchange over HTTP POST, with retries. CallWithRetry builds the body
 * once and hands it to CallOnce, which turns the HTTP outcome into a decoded response or an error.
 * The retry decision then reads that error's text, so the wording chosen in CallOnce and
 * NewRPCError is part of the control flow. An answer holding a JSON-RPC error object counts as a
 * success at this level.
 */
#include <utility>

#include "internal/chains/text.h"
#include "internal/json/json.h"
#include "internal/txassembler/errors.h"
#include "internal/txassembler/rpc_call_internal.h"

namespace txassembler::rpc {
namespace {

constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kFirstBackoff{200};

bool IsContextError(const core::Error& err) {
  return err.Is(core::Canceled) || err.Is(core::DeadlineExceeded);
}

}  // namespace

std::string RequestBody(const Call& call) {
  return json::Marshal(jsonrpc::Request<uint64_t, std::vector<std::string>>{
      .ID = call.id, .Method = call.method, .Params = call.params});
}

bool IsTransient(const core::Error& err) {
  // The marks must match the texts built elsewhere: NewRPCError writes " HTTP 503: " and CallOnce
  // writes " transport: ". Rewording either would silently switch off its retries.
  const std::string& text = err.Message();
  for (std::string_view mark : {"HTTP 502", "HTTP 503", "HTTP 504", "transport:"}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

core::Result<Response> CallOnce(const core::Context& ctx, const Call& call,
                                const std::string& body) {
  httpc::Request req;
  req.method = "POST";
  req.url = call.url;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = body;
  core::Result<httpc::Response> resp = httpc::DoWithTimeout(ctx, call.client, req, call.timeout);
  if (!resp) {
    // Passed on without a prefix, which also keeps the "transport:" mark, and with it a retry,
    // away from an ended context.
    if (IsContextError(resp.error())) return core::Fail(resp.error());
    return core::Fail(core::Error::Wrapping(
        "txassembler: " + call.method + " transport: " + resp.error().Message(), resp.error()));
  }
  if (resp->status < 200 || resp->status > 299) {
    return core::Fail(NewRPCError(RPCError{.Method = call.method,
                                           .Code = 0,
                                           .HTTPStatus = resp->status,
                                           .Message = chains::CutText(resp->body)}));
  }
  Response out;
  if (core::Error err = json::Unmarshal(resp->body, &out)) {
    return core::Fail(core::Error::Wrapping("txassembler: " + call.method +
                                                " decode: " + err.Message() +
                                                " (body=" + chains::CutText(resp->body) + ")",
                                            err));
  }
  return out;
}

core::Result<Response> CallWithRetry(const core::Context& ctx, const Call& call) {
  // Serialised once, so a repeated attempt carries the same request id.
  const std::string body = RequestBody(call);
  core::Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      // The shift doubles the wait: attempt 2 gives 200 ms * 1, attempt 3 gives 200 ms * 2.
      const std::chrono::nanoseconds wait = kFirstBackoff * (1 << (attempt - 2));
      core::Error err = call.sleep ? call.sleep(ctx, wait) : ctx.WaitFor(wait);
      // A context that ends during the wait is reported itself, in place of the failure that led
      // to the retry.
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
