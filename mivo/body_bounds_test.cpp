// Bounds on request bodies: decoding cost linear in the body, a bound on form fields and JSON
// values, and the answers an over-bound body gets through HTTP.
#include <gtest/gtest.h>

#include <string>

#include "internal/json/fields.h"
#include "mivo/app.h"
#include "mivo/bind.h"
#include "mivo/form.h"
#include "testing/served_app.h"

namespace mivo {
namespace {

struct Named {
  std::string Name;
  std::vector<std::string> Tags;
};

}  // namespace
}  // namespace mivo

template <>
struct json::Fields<mivo::Named> {
  static constexpr std::string_view kName = "Named";
  static constexpr auto kList = std::make_tuple(json::Field("name", &mivo::Named::Name),
                                                json::Field("tags", &mivo::Named::Tags));
};

namespace mivo {
namespace {

std::string DistinctKeys(size_t n, std::string_view extra = {}) {
  std::string body;
  body.reserve(n * 12);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) body += '&';
    body += "k" + std::to_string(i) + "=v";
  }
  body += extra;
  return body;
}

std::pair<int, std::string> BindStatus(std::string_view content_type, std::string body) {
  Request r;
  r.method = "POST";
  r.path = "/x";
  r.headers.Add("Content-Type", content_type);
  r.body = std::move(body);
  RequestCtx c(nullptr, std::move(r));
  Named out;
  core::Error err = Bind(c, &out);
  if (!err) return {0, ""};
  const HTTPError* h = err.As<HTTPError>();
  return h == nullptr ? std::make_pair(-1, err.Message()) : std::make_pair(h->Status, h->Msg);
}

// A body of many distinct keys used to cost the square of their number (each key was looked up
// linearly among the ones before it): 200,000 keys took minutes. Unbounded decoding of that many
// now finishes in a fraction of a second; a quadratic one would run into the test's timeout.
TEST(BodyBounds, ManyDistinctFormKeysDecodeInLinearTime) {
  const size_t n = 200'000;
  const std::string body = DistinctKeys(n, "&name=last&tags=a&tags=b");
  json::Value v;
  ASSERT_FALSE(DecodeForm(body, &v));
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(v.AsObject().size(), n + 2);
  EXPECT_EQ(v.AsObject()[n].key, "name");

  Named rec;
  ASSERT_FALSE(DecodeForm(body, &rec));
  EXPECT_EQ(rec.Name, "last");
  EXPECT_EQ(rec.Tags, (std::vector<std::string>{"a", "b"}));

  auto pairs = ParseForm(body);
  auto groups = detail::GroupForm(pairs);
  EXPECT_EQ(groups.size(), n + 2);
  EXPECT_EQ(groups.back().second.size(), 2u);  // tags, in first-appearance order
}

TEST(BodyBounds, FieldBoundOfBind) {
  const size_t limit = kDefaultMaxBodyFields;
  const std::string too_many =
      "invalid body: more than " + std::to_string(limit) + " fields in the request body";
  // The top object and its members; the array and its elements.
  auto members = [](size_t n) {
    std::string out = "{";
    for (size_t i = 0; i < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return out + "}";
  };
  auto elements = [](size_t n) {
    std::string out = "{\"tags\": [";
    for (size_t i = 0; i < n; ++i) out += i ? ", \"t\"" : "\"t\"";
    return out + "]}";
  };
  // Colons and commas inside strings are not values.
  const std::string in_strings = "{\"name\":\"" + std::string(3 * limit, ',') + "::\"}";

  struct Case {
    std::string name, content_type, body;
    int status;
  };
  const Case cases[] = {
      {"form at the bound", "application/x-www-form-urlencoded", DistinctKeys(limit), 0},
      {"form over the bound", "application/x-www-form-urlencoded", DistinctKeys(limit + 1), 413},
      {"empty pairs do not count", "application/x-www-form-urlencoded",
       DistinctKeys(limit) + std::string(100, '&'), 0},
      {"json members at the bound", "application/json", members(limit - 1), 0},
      {"json members over the bound", "application/json", members(limit), 413},
      {"json elements at the bound", "application/json", elements(limit - 2), 0},
      {"json elements over the bound", "application/json", elements(limit - 1), 413},
      {"empty containers", "application/json", "{\"tags\":[],\"o\":{}}", 0},
      {"separators inside strings", "application/json", in_strings, 0},
  };
  for (const Case& c : cases) {
    auto [status, msg] = BindStatus(c.content_type, c.body);
    EXPECT_EQ(status, c.status) << c.name << ": " << msg;
    if (c.status == 413) {
      EXPECT_EQ(msg, too_many) << c.name;
    }
  }
}

TEST(BodyBounds, OverBoundBodyIsAnswered413ThroughHTTP) {
  Config cfg;
  cfg.MaxBodyFields = 3;
  testing::ServedApp s(
      [](App& app) {
        app.Method("POST", "/bind", [](Ctx& c) {
          Named n;
          if (core::Error err = c.Bind(&n)) return err;
          return c.String(200, n.Name);
        });
      },
      cfg);
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  auto ok = testing::Do(s.port(), "POST", "/bind", {form}, "a=1&b=2&name=x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "x");
  auto over = testing::Do(s.port(), "POST", "/bind", {form}, "a=1&b=2&c=3&name=x");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body,
            R"({"status":413,"error":"invalid body: more than 3 fields in the request body"})");
  auto json = testing::Do(s.port(), "POST", "/bind", {"Content-Type: application/json"},
                          R"({"a":1,"b":[2,3],"name":"x"})");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 413);
}

}  // namespace
}  // namespace mivo
