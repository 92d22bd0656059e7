#include <utility>

#include "internal/chains/text.h"
#include "internal/depositcheck/transport_internal.h"
#include "internal/jsonrpc/call.h"

namespace depositcheck::internal {
namespace {

// Sends `req` under the client's timeout and returns the body of a 2xx answer; `what` names the
// exchange in the status error.
core::Result<std::string> Exchange(const Client& c, const core::Context& ctx,
                                   const httpc::Request& req, std::string_view what) {
  const auto timeout = c.Timeout > std::chrono::nanoseconds::zero()
                           ? c.Timeout
                           : std::chrono::nanoseconds(kDefaultTimeout);
  core::Result<httpc::Response> resp = httpc::DoWithTimeout(ctx, c.HTTPClient.get(), req, timeout);
  if (!resp) return core::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return core::Fail(core::New("depositcheck: " + std::string(what) + " HTTP " +
                                std::to_string(resp->status) + ": " + chains::CutText(resp->body)));
  }
  return std::move(resp->body);
}

}  // namespace

core::Result<std::string> PostRPC(const Client& c, const core::Context& ctx, const std::string& url,
                                  std::string_view method, const json::Value& params) {
  const jsonrpc::Request<int, json::Value> body{
      .ID = 1, .Method = std::string(method), .Params = params};
  std::string text;
  if (core::Error err = json::Append(text, body)) {
    return core::Fail(core::Wrap(err, "depositcheck: marshal " + std::string(method) + ": "));
  }
  return Exchange(c, ctx, jsonrpc::NewPost(url, std::move(text)), method);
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
                                   cause.Message() + " (body=" + chains::CutText(body) + ")",
                               cause);
}

}  // namespace depositcheck::internal
