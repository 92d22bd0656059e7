/*
 * Tests the header list and the error-text helpers. The header test carries one Headers value
 * through a chain of changes, so its later expectations depend on the steps before them; the
 * helper test walks a table of URLs and their redacted forms.
 */
#include "internal/httpc/headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/httpc/error_text_internal.h"

namespace httpc {
namespace {

using ::testing::ElementsAre;

TEST(HeadersTest, LookupIgnoresCaseAndKeepsOrder) {
  Headers h{{"Content-Type", "a"}, {"X-Multi", "1"}};
  h.Add("x-multi", "2");
  EXPECT_EQ(h.Get("content-TYPE"), std::optional<std::string_view>("a"));
  EXPECT_EQ(h.Get("Missing"), std::nullopt);
  EXPECT_EQ(h.GetOr("Missing", "d"), "d");
  EXPECT_THAT(h.Values("X-MULTI"), ElementsAre("1", "2"));
  // Replaces both X-Multi fields by one, taking the list from three fields to two; the Del below
  // leaves one.
  h.Set("X-multi", "3");
  EXPECT_THAT(h.Values("x-multi"), ElementsAre("3"));
  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.size(), 1u);
}

TEST(ErrorTextTest, OpNamesAndRedaction) {
  EXPECT_EQ(internal::OpName("POST"), "Post");
  EXPECT_EQ(internal::OpName("get"), "Get");
  EXPECT_EQ(internal::OpName(""), "Get");
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://h/p", "http://h/p"},
      {"https://user:pw@h:1/p?q=a@b", "https://user:xxxxx@h:1/p?q=a@b"},
      {"https://user@h/p", "https://user@h/p"},      // no password: unchanged
      {"http://h/p?x=u:p@q", "http://h/p?x=u:p@q"},  // '@' outside the authority
      {"https://a:b@c@h/", "https://a:xxxxx@h/"},
      {"not a url", "not a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::RedactURL(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace httpc
