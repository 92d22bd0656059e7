#include "mivo/bind.h"

#include <gtest/gtest.h>

#include "mivo/errors.h"
#include "mivo/request_ctx.h"

namespace mivo {
namespace {

struct QuoteReq {
  std::string SourceNetwork;
  double Amount = 0;
  int64_t Slippage = 0;
  bool Fast = false;
  std::vector<std::string> Tags;
};

struct RuledReq {
  std::string Name;
};

}  // namespace
}  // namespace mivo

template <>
struct json::Fields<mivo::QuoteReq> {
  static constexpr std::string_view kName = "QuoteReq";
  static constexpr auto kList = std::make_tuple(
      json::Field("source_network", &mivo::QuoteReq::SourceNetwork),
      json::Field("amount", &mivo::QuoteReq::Amount),
      json::Field("slippage", &mivo::QuoteReq::Slippage),
      json::Field("fast", &mivo::QuoteReq::Fast), json::Field("tags", &mivo::QuoteReq::Tags));
};
template <>
struct json::Fields<mivo::RuledReq> {
  static constexpr auto kList = std::make_tuple(json::Field("name", &mivo::RuledReq::Name));
};
template <>
struct mivo::Rules<mivo::RuledReq> {
  static constexpr auto kList =
      std::make_tuple(mivo::Rule("Name", &mivo::RuledReq::Name, "required"));
};

namespace mivo {
namespace {

RequestCtx MakeCtx(std::string_view content_type, std::string body) {
  Request r;
  r.method = "POST";
  r.path = "/x";
  if (!content_type.empty()) r.headers.Add("Content-Type", content_type);
  r.body = std::move(body);
  return RequestCtx(nullptr, std::move(r));
}

// The HTTPError a failed Bind returns (status and message), or {0, ""} on success.
template <class T>
std::pair<int, std::string> BindResult(std::string_view content_type, std::string body, T* out) {
  RequestCtx c = MakeCtx(content_type, std::move(body));
  core::Error err = Bind(c, out);
  if (!err) return {0, ""};
  const HTTPError* h = err.As<HTTPError>();
  if (h == nullptr) return {-1, err.Message()};
  EXPECT_EQ(err.Message(), h->Msg);
  return {h->Status, h->Msg};
}

TEST(Bind, JSONTypesDecodeWithCaseInsensitiveKeys) {
  for (std::string_view ct : {"application/json", "Application/JSON; charset=utf-8",
                              "application/vnd.api+json", "application/json charset"}) {
    QuoteReq q;
    auto r = BindResult(ct, R"({"SOURCE_NETWORK":"BASE_MAINNET","amount":1.5,"unknown":1})", &q);
    EXPECT_EQ(r.first, 0) << ct << ": " << r.second;
    EXPECT_EQ(q.SourceNetwork, "BASE_MAINNET") << ct;
    EXPECT_EQ(q.Amount, 1.5) << ct;
  }
}

TEST(Bind, FormDecodesIntoFieldsByKey) {
  QuoteReq q;
  auto r =
      BindResult("application/x-www-form-urlencoded; charset=utf-8",
                 "Source_Network=ETH%20MAIN&amount=2.25&slippage=-3&fast=true&tags=a&tags=b+c", &q);
  ASSERT_EQ(r.first, 0) << r.second;
  EXPECT_EQ(q.SourceNetwork, "ETH MAIN");
  EXPECT_EQ(q.Amount, 2.25);
  EXPECT_EQ(q.Slippage, -3);
  EXPECT_TRUE(q.Fast);
  EXPECT_EQ(q.Tags, (std::vector<std::string>{"a", "b c"}));

  r = BindResult("application/x-www-form-urlencoded", "slippage=abc", &q);
  EXPECT_EQ(r.first, 400);
  EXPECT_TRUE(r.second.starts_with("invalid body: Bad request: ")) << r.second;
  EXPECT_NE(r.second.find("QuoteReq.slippage"), std::string::npos) << r.second;
}

TEST(Bind, UnsupportedOrMissingContentTypeIsUnprocessable) {
  for (std::string_view ct : {"text/plain", "", "application/xml", "multipart/form-data; b=x",
                              "application/cbor", "application/vnd.msgpack"}) {
    QuoteReq q;
    auto r = BindResult(ct, R"({"amount":1})", &q);
    EXPECT_EQ(r, std::make_pair(400, std::string("invalid body: Unprocessable Entity"))) << ct;
    EXPECT_EQ(q.Amount, 0) << ct;
  }
}

TEST(Bind, BodyThatDoesNotDecodeIsBadRequest) {
  QuoteReq q;
  auto r = BindResult("application/json", "{\"amount\":", &q);
  EXPECT_EQ(r.first, 400);
  EXPECT_EQ(r.second, "invalid body: Bad request: unexpected end of JSON input");

  r = BindResult("application/json", R"({"amount":"x"})", &q);
  EXPECT_EQ(r.first, 400);
  EXPECT_EQ(
      r.second,
      "invalid body: Bad request: json: cannot unmarshal string into field QuoteReq.amount of "
      "type float64");
}

TEST(Bind, ValidatesAfterDecoding) {
  RuledReq v;
  EXPECT_EQ(BindResult("application/json", "{}", &v),
            std::make_pair(400, std::string("field \"Name\" is required")));
  EXPECT_EQ(BindResult("application/json", R"({"Name":"x"})", &v),
            std::make_pair(0, std::string()));
}

}  // namespace
}  // namespace mivo
