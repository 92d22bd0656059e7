#include <utility>

#include "internal/depositcheck/transport_internal.h"
#include "internal/txassembler/errors.h"

namespace depositcheck::internal {
namespace {

struct RPCRequest {
  int ID = 1;
  std::string JSONRPC = "2.0";
  std::string Method;
  json::Value Params;
};

}  // namespace
}  // namespace depositcheck::internal

template <>
struct json::Fields<depositcheck::internal::RPCRequest> {
  static constexpr auto kList =
      std::make_tuple(json::Field("id", &depositcheck::internal::RPCRequest::ID),
                      json::Field("jsonrpc", &depositcheck::internal::RPCRequest::JSONRPC),
                      json::Field("method", &depositcheck::internal::RPCRequest::Method),
                      json::Field("params", &depositcheck::internal::RPCRequest::Params));
};

namespace depositcheck::internal {
namespace {

// Sends `req` under the client's timeout and returns the body of a 2xx answer; `what` names the
// exchange in the status error.
core::Result<std::string> Exchange(const Client& c, const core::Context& ctx,
                                   const httpc::Request& req, std::string_view what) {
  const auto timeout = c.Timeout > std::chrono::nanoseconds::zero()
                           ? c.Timeout
                           : std::chrono::nanoseconds(kDefaultTimeout);
  auto [call_ctx, cancel] = core::WithTimeout(ctx, timeout);
  const httpc::Client& http = c.HTTPClient ? *c.HTTPClient : httpc::DefaultClient();
  core::Result<httpc::Response> resp = http.Do(call_ctx, req);
  cancel();
  if (!resp) return core::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return core::Fail(core::New("depositcheck: " + std::string(what) + " HTTP " +
                                std::to_string(resp->status) + ": " +
                                txassembler::CutText(resp->body)));
  }
  return std::move(resp->body);
}

}  // namespace

core::Result<std::string> PostRPC(const Client& c, const core::Context& ctx, const std::string& url,
                                  std::string_view method, const json::Value& params) {
  httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  RPCRequest body{.Method = std::string(method), .Params = params};
  if (core::Error err = json::Append(req.body, body)) {
    return core::Fail(core::Wrap(err, "depositcheck: marshal " + std::string(method) + ": "));
  }
  return Exchange(c, ctx, req, method);
}

core::Result<std::string> GetJSON(const Client& c, const core::Context& ctx, std::string url) {
  httpc::Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.headers = {{"Accept", "application/json"}};
  return Exchange(c, ctx, req, "GET");
}

core::Error DecodeError(std::string_view what, const core::Error& cause, std::string_view body) {
  return core::Error::Wrapping("depositcheck: " + std::string(what) + " decode: " +
                                   cause.Message() + " (body=" + txassembler::CutText(body) + ")",
                               cause);
}

}  // namespace depositcheck::internal
