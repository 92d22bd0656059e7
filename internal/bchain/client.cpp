#include "internal/bchain/client.h"

#include <array>
#include <optional>
#include <utility>

#include "core/random.h"

namespace bchain {
namespace {

constexpr uint32_t kPrefixSet = 1u << 24;
constexpr size_t kDecodeExcerpt = 200;
constexpr size_t kStatusExcerpt = 256;

struct ErrorObject {
  int64_t Code = 0;
  std::string Message;
  json::RawMessage Data;
};

// The answer: only "result" and "error" are read (the id is not compared, "jsonrpc" not checked).
struct Response {
  json::Value Result;  // null when missing or null
  std::optional<ErrorObject> Error;
};

struct Request {
  std::string JSONRPC = "2.0";
  std::string ID;
  std::string Method;
  json::Value Params;  // null: left out
};

std::string Excerpt(std::string_view body, size_t limit) {
  if (body.size() <= limit) return std::string(body);
  std::string out(body.substr(0, limit));
  out += "\xE2\x80\xA6";  // "…"
  return out;
}

}  // namespace
}  // namespace bchain

template <>
struct json::Fields<bchain::ErrorObject> {
  static constexpr std::string_view kName = "rpcError";
  static constexpr auto kList =
      std::make_tuple(json::Field("code", &bchain::ErrorObject::Code),
                      json::Field("message", &bchain::ErrorObject::Message),
                      json::Field("data", &bchain::ErrorObject::Data));
};

template <>
struct json::Fields<bchain::Response> {
  static constexpr std::string_view kName = "rpcResponse";
  static constexpr auto kList = std::make_tuple(json::Field("result", &bchain::Response::Result),
                                                json::Field("error", &bchain::Response::Error));
};

template <>
struct json::Fields<bchain::Request> {
  static constexpr auto kList = std::make_tuple(
      json::Field("jsonrpc", &bchain::Request::JSONRPC), json::Field("id", &bchain::Request::ID),
      json::Field("method", &bchain::Request::Method),
      json::Field("params", &bchain::Request::Params, json::kOmitEmpty));
};

namespace bchain {

std::string RPCError::Text() const {
  if (HTTPStatus != 0) {
    return "bchain: " + Method + " HTTP " + std::to_string(HTTPStatus) + ": " + Message;
  }
  return "bchain: " + Method + " rpc " + std::to_string(Code) + ": " + Message;
}

core::Error NewRPCError(RPCError e) {
  std::string text = e.Text();
  return core::Error::Typed(std::move(e), std::move(text));
}

std::string Client::nextID() const {
  uint32_t prefix = prefix_.load(std::memory_order_acquire);
  if (prefix == 0) {
    std::array<uint8_t, 3> bytes{};
    if (core::RandomBytes(bytes)) bytes = {};  // the source failed: "000000"
    const uint32_t fresh =
        kPrefixSet | uint32_t{bytes[0]} << 16 | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]};
    // The first installed prefix wins; a loser adopts the winner's.
    if (prefix_.compare_exchange_strong(prefix, fresh, std::memory_order_acq_rel)) prefix = fresh;
  }
  const std::array<uint8_t, 3> bytes = {static_cast<uint8_t>(prefix >> 16),
                                        static_cast<uint8_t>(prefix >> 8),
                                        static_cast<uint8_t>(prefix)};
  return core::HexEncode(bytes) + "-" +
         std::to_string(ids_.fetch_add(1, std::memory_order_relaxed) + 1);
}

core::Result<json::Value> Client::rpc(const core::Context& ctx, const std::string& url,
                                      std::string_view method, const json::Value* params) const {
  const std::string m(method);
  if (url.empty()) {
    return core::Fail(
        NewRPCError({.Method = m,
                     .Code = -32601,
                     .Message = "rpc url not configured (set BridgeRPCURL / ThresholdRPCURL)"}));
  }
  httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  Request body{.ID = nextID(), .Method = m};
  if (params != nullptr) body.Params = *params;
  if (core::Error err = json::Append(req.body, body)) {
    return core::Fail(core::Wrap(err, "bchain: marshal " + m + " params: "));
  }

  const auto timeout = Timeout > std::chrono::nanoseconds::zero()
                           ? Timeout
                           : std::chrono::nanoseconds(kDefaultTimeout);
  auto [call_ctx, cancel] = core::WithTimeout(ctx, timeout);
  const httpc::Client& http = HTTPClient ? *HTTPClient : httpc::DefaultClient();
  core::Result<httpc::Response> resp = http.Do(call_ctx, req);
  cancel();
  if (!resp) {
    const core::Error& err = resp.error();
    if (err.Is(core::Canceled) || err.Is(core::DeadlineExceeded)) return core::Fail(err);
    if (const httpc::PartialAnswer* partial = err.As<httpc::PartialAnswer>()) {
      return core::Fail(NewRPCError({.Method = m,
                                     .HTTPStatus = partial->response.status,
                                     .Message = "read response: " + err.Message()}));
    }
    return core::Fail(NewRPCError({.Method = m, .Code = -32000, .Message = err.Message()}));
  }

  const int status = resp->status;
  Response answer;
  core::Error decode_err = json::Unmarshal(resp->body, &answer);
  if (status < 200 || status > 299) {
    if (!decode_err && answer.Error) {
      return core::Fail(NewRPCError({.Method = m,
                                     .Code = answer.Error->Code,
                                     .HTTPStatus = status,
                                     .Message = std::move(answer.Error->Message),
                                     .Data = std::move(answer.Error->Data)}));
    }
    return core::Fail(NewRPCError({.Method = m,
                                   .HTTPStatus = status,
                                   .Message = "HTTP " + std::to_string(status) + ": " +
                                              Excerpt(resp->body, kStatusExcerpt)}));
  }
  if (decode_err) {
    return core::Fail(
        NewRPCError({.Method = m,
                     .HTTPStatus = status,
                     .Message = "decode response: " + decode_err.Message() +
                                " (body=" + Excerpt(resp->body, kDecodeExcerpt) + ")"}));
  }
  if (answer.Error) {
    return core::Fail(NewRPCError({.Method = m,
                                   .Code = answer.Error->Code,
                                   .Message = std::move(answer.Error->Message),
                                   .Data = std::move(answer.Error->Data)}));
  }
  if (answer.Result.IsNull()) {
    return core::Fail(NewRPCError({.Method = m, .Code = -32603, .Message = "empty result"}));
  }
  return std::move(answer.Result);
}

core::Result<BridgeInfo> Client::GetBridgeInfo(const core::Context& ctx) const {
  static constexpr std::string_view kMethod = "bridge_getInfo";
  core::Result<json::Value> result = rpc(ctx, BridgeRPCURL, kMethod, nullptr);
  if (!result) return core::Fail(result.error());
  BridgeInfo info;
  if (core::Error err = json::Decode(*result, &info)) {
    return core::Fail(NewRPCError({.Method = std::string(kMethod),
                                   .Code = -32603,
                                   .Message = "decode result: " + err.Message()}));
  }
  return info;
}

std::unique_ptr<Client> NewClient(std::string_view base_url, std::chrono::nanoseconds timeout) {
  auto c = std::make_unique<Client>();
  c->BridgeRPCURL = std::string(base_url) + std::string(kBridgePath);
  c->ThresholdRPCURL = std::string(base_url) + std::string(kThresholdPath);
  c->Timeout = timeout;
  return c;
}

}  // namespace bchain
