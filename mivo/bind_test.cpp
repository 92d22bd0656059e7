/*
 * Checks Bind on hand-built requests, with no server running. The records below are described to
 * the decoder by json::Fields and to the validator by mivo::Rules. Each test sends a content type
 * and a body through BindResult, which builds the context with MakeCtx, runs Bind and reduces its
 * error to a status and a message. The tests then compare that pair and, where it matters, the
 * fields of the target.
 */
#include "mivo/bind.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

// Raw JSON in three shapes, plain, optional and repeated, since the form decoder has to fill each
// of them.
struct RawReq {
  json::RawMessage ID;
  std::string Method;
  std::optional<json::RawMessage> Params;
  std::vector<json::RawMessage> Each;
};

}  // namespace
}  // namespace mivo

// The specialisations stand outside namespace mivo because a template can only be specialised in a
// namespace that encloses it. They must also come before the first Bind call that uses their
// record.
template <>
struct json::Fields<mivo::RawReq> {
  static constexpr std::string_view kName = "RawReq";
  static constexpr auto kList = std::make_tuple(
      json::Field("id", &mivo::RawReq::ID), json::Field("method", &mivo::RawReq::Method),
      json::Field("params", &mivo::RawReq::Params), json::Field("each", &mivo::RawReq::Each));
};

template <>
struct json::Fields<mivo::QuoteReq> {
  // This name appears in decoder errors, as in "QuoteReq.amount", which the tests below match.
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
  // The rule is given "Name", not the JSON key "name", and its failure text quotes it in that
  // form.
  static constexpr auto kList =
      std::make_tuple(mivo::Rule("Name", &mivo::RuledReq::Name, "required"));
};

namespace mivo {
namespace {

// An empty content type leaves the header out altogether, which is how the tests cover a request
// without one. The App pointer is null, so Bind has to work without an App.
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
  // -1 marks an error that is not an HTTPError; no test expects it, so such an error fails the
  // comparison and shows its text.
  if (h == nullptr) return {-1, err.Message()};
  // The error's own text and the message of the HTTPError it carries must agree.
  EXPECT_EQ(err.Message(), h->Msg);
  return {h->Status, h->Msg};
}

TEST(Bind, JSONTypesDecodeWithCaseInsensitiveKeys) {
  for (std::string_view ct : {"application/json", "Application/JSON; charset=utf-8",
                              "application/vnd.api+json", "application/json charset"}) {
    // A fresh record for each content type, so a value decoded in an earlier pass cannot satisfy
    // the checks.
    QuoteReq q;
    auto r = BindResult(ct, R"({"SOURCE_NETWORK":"BASE_MAINNET","amount":1.5,"unknown":1})", &q);
    EXPECT_EQ(r.first, 0) << ct << ": " << r.second;
    EXPECT_EQ(q.SourceNetwork, "BASE_MAINNET") << ct;
    EXPECT_EQ(q.Amount, 1.5) << ct;
  }
}

TEST(Bind, FormDecodesIntoFieldsByKey) {
  QuoteReq q;
  // "%20" and "+" both decode to a blank, and the repeated tags key appends to the vector in
  // order. "Source_Network" matches the key source_network because case is ignored.
  auto r =
      BindResult("application/x-www-form-urlencoded; charset=utf-8",
                 "Source_Network=ETH%20MAIN&amount=2.25&slippage=-3&fast=true&tags=a&tags=b+c", &q);
  ASSERT_EQ(r.first, 0) << r.second;
  EXPECT_EQ(q.SourceNetwork, "ETH MAIN");
  EXPECT_EQ(q.Amount, 2.25);
  EXPECT_EQ(q.Slippage, -3);
  EXPECT_TRUE(q.Fast);
  EXPECT_EQ(q.Tags, (std::vector<std::string>{"a", "b c"}));

  // "abc" is no integer, so decoding fails and the text names both record and key. Only the result
  // is checked here, as q still holds the values of the first call.
  r = BindResult("application/x-www-form-urlencoded", "slippage=abc", &q);
  EXPECT_EQ(r.first, 400);
  EXPECT_TRUE(r.second.starts_with("invalid body: Bad request: ")) << r.second;
  EXPECT_NE(r.second.find("QuoteReq.slippage"), std::string::npos) << r.second;
}

// A raw-JSON field takes a form value that reads as JSON as that JSON (compact, members in
// document order, as from a JSON body), any other value as a JSON string of it.
TEST(Bind, FormFillsRawJSONFields) {
  struct Case {
    std::string value;  // percent-encoded as sent
    std::string raw;
  };
  // For example, "%5B1%2C+%22x%22+%5D" decodes to [1, "x" ], which reads as JSON and is kept
  // compact as [1,"x"]. "%5B1" decodes to [1, which is incomplete, so it becomes the JSON string
  // "[1".
  const Case cases[] = {
      {"7", "7"},
      {"-1.5e3", "-1.5e3"},
      {"null", "null"},
      {"true", "true"},
      {"%22req-1%22", R"("req-1")"},
      {"%5B1%2C+%22x%22+%5D", R"([1,"x"])"},
      {"%7B%22b%22%3A1%2C%22a%22%3A%7B%7D%7D", R"({"b":1,"a":{}})"},
      {"+7+", "7"},  // blanks around a JSON value go
      {"req-1", R"("req-1")"},
      {"007", R"("007")"},  // not a JSON number
      {"7+8", R"("7 8")"},  // not one JSON value
      {"%5B1", R"("[1")"},
      {"", R"("")"},
      {"a%22b%5C%0A%3C", R"("a\"b\\\n<")"},  // escaped as a JSON body's text would be
      {"%C3%A9", R"("é")"},
  };
  for (const Case& c : cases) {
    RawReq r;
    // The same value goes to all three shapes. The leading each=1 shows that every element is
    // converted on its own: with "req-1" the vector holds 1 and then "req-1" in quotes.
    auto res = BindResult("application/x-www-form-urlencoded",
                          "ID=" + c.value + "&params=" + c.value + "&each=1&each=" + c.value, &r);
    ASSERT_EQ(res.first, 0) << c.value << ": " << res.second;
    EXPECT_EQ(r.ID.text, c.raw) << c.value;
    ASSERT_TRUE(r.Params.has_value()) << c.value;
    EXPECT_EQ(r.Params->text, c.raw) << c.value;
    ASSERT_EQ(r.Each.size(), 2u) << c.value;
    EXPECT_EQ(r.Each[0].text, "1");
    EXPECT_EQ(r.Each[1].text, c.raw) << c.value;
  }
  // Absent keys leave the fields empty, as an absent JSON key does; the first of repeated
  // values counts.
  RawReq r;
  ASSERT_EQ(BindResult("application/x-www-form-urlencoded", "method=m&id=1&id=2", &r).first, 0);
  EXPECT_EQ(r.ID.text, "1");
  EXPECT_EQ(r.Method, "m");
  EXPECT_FALSE(r.Params.has_value());
  EXPECT_TRUE(r.Each.empty());
}

// The 422 error supplies only the cause's text; InvalidBody wraps it, so the status seen is 400.
TEST(Bind, UnsupportedOrMissingContentTypeIsUnprocessable) {
  for (std::string_view ct : {"text/plain", "", "application/octet-stream"}) {
    QuoteReq q;
    auto r = BindResult(ct, R"({"amount":1})", &q);
    EXPECT_EQ(r, std::make_pair(400, std::string("invalid body: Unprocessable Entity"))) << ct;
    // The body is valid JSON with amount 1, so a zero here shows that it was never decoded.
    EXPECT_EQ(q.Amount, 0) << ct;
  }
}

// Formats this layer knows but does not decode are refused as such, naming the type.
TEST(Bind, UndecodedBodyFormatsAre415) {
  struct Case {
    std::string content_type, type;
  };
  const Case cases[] = {
      {"application/xml", "application/xml"},
      {"Text/XML; charset=utf-8", "text/xml"},
      {"multipart/form-data; boundary=x", "multipart/form-data"},
      {"application/cbor", "application/cbor"},
      {"application/vnd.msgpack", "application/vnd.msgpack"},
      {"application/x-msgpack", "application/x-msgpack"},
  };
  for (const Case& c : cases) {
    QuoteReq q;
    auto r = BindResult(c.content_type, R"({"amount":1})", &q);
    // The message quotes the lowercased type without its parameters: "Text/XML; charset=utf-8" is
    // reported as "text/xml".
    EXPECT_EQ(r, std::make_pair(415, "invalid body: content type \"" + c.type +
                                         "\" is not supported; send application/json or "
                                         "application/x-www-form-urlencoded"))
        << c.content_type;
    EXPECT_EQ(q.Amount, 0) << c.content_type;
  }
}

// Covers both ways a JSON body can fail, cut short or holding a value of the wrong type. Either
// way the decoder's text follows the two prefixes unchanged.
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
  // An empty object decodes without error and leaves Name empty, so the 400 comes from the
  // required rule and carries the rule's text alone.
  EXPECT_EQ(BindResult("application/json", "{}", &v),
            std::make_pair(400, std::string("field \"Name\" is required")));
  EXPECT_EQ(BindResult("application/json", R"({"Name":"x"})", &v),
            std::make_pair(0, std::string()));
}

}  // namespace
}  // namespace mivo
