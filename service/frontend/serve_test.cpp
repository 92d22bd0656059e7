// The web front's static-file responder and its text helpers: conditional requests, ranges,
// content types, HTTP dates and request-path handling.
#include "service/frontend/serve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/frontend/content_type.h"
#include "service/frontend/front_testing.h"
#include "service/frontend/http_date.h"
#include "service/frontend/path.h"
#include "service/frontend/range.h"

namespace bridge {
namespace {

using testing::Answer;
using testing::Call;
using testing::HeaderList;

// 26 letters, so an offset is easy to check by eye: 0 is a, 23 is x, 25 is z, and each range total
// reads /26.
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz";
constexpr int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// Runs ServeContent through Call with a fixed request path. The path plays no part in the answer:
// the content type comes from info.name, or from the bytes.
Answer Serve(const StaticFileInfo& info, const ContentSource& content, const HeaderList& headers,
             std::string method = "GET") {
  return Call(
      [&](const mivo::Request& r, mivo::ResponseWriter& w) { ServeContent(r, w, info, content); },
      std::move(method), "/f", headers);
}

Answer ServeAlphabet(const HeaderList& headers) {
  MemoryContent content(kAlphabet);
  return Serve({"a.txt", kMtime, "\"v1\""}, content, headers);
}

TEST(ServeContent, Preconditions) {
  const std::string at = FormatHttpDate(kMtime);
  // One second is the smallest step that an HTTP date can show, so at and before test both sides
  // of the comparison: kMtime <= kMtime gives 304 for If-Modified-Since, kMtime <= kMtime - 1
  // gives 200.
  const std::string before = FormatHttpDate(kMtime - 1);
  const std::string after = FormatHttpDate(kMtime + 10);
  struct Case {
    HeaderList headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 200},
      {{{"If-Modified-Since", at}}, 304},
      {{{"If-Modified-Since", after}}, 304},
      {{{"If-Modified-Since", before}}, 200},
      {{{"If-Modified-Since", "yesterday"}}, 200},
      {{{"If-None-Match", "\"v1\""}}, 304},
      {{{"If-None-Match", "W/\"v1\""}}, 304},  // weak comparison
      {{{"If-None-Match", "\"x\", \"v1\""}}, 304},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"x\""}}, 200},
      {{{"If-None-Match", "\"x\""}, {"If-Modified-Since", at}}, 200},  // the tag decides
      {{{"If-Match", "\"v1\""}}, 200},
      {{{"If-Match", "*"}}, 200},
      {{{"If-Match", "\"x\""}}, 412},
      {{{"If-Match", "W/\"v1\""}}, 412},  // strong comparison
      {{{"If-Match", "garbage"}}, 412},
      {{{"If-Unmodified-Since", at}}, 200},
      {{{"If-Unmodified-Since", before}}, 412},
      {{{"If-Match", "\"v1\""}, {"If-Unmodified-Since", before}}, 200},  // the tag decides
  };
  for (const Case& c : cases) {
    std::string what;
    for (const auto& [k, v] : c.headers) what += k + ": " + v + "; ";
    Answer a = ServeAlphabet(c.headers);
    EXPECT_EQ(a.status, c.status) << what;
    if (c.status == 200) {
      EXPECT_EQ(a.body, kAlphabet) << what;
    }
    if (c.status == 304) {
      EXPECT_EQ(a.body, "") << what;
      EXPECT_EQ(a.Header("Content-Type"), "") << what;
      EXPECT_EQ(a.Header("ETag"), "\"v1\"") << what;
      EXPECT_EQ(a.Header("Last-Modified"), "") << what;  // the tag is the validator
    }
  }

  // Without a modification time, dates cannot match; without a tag, "*" still does.
  MemoryContent content(kAlphabet);
  EXPECT_EQ(
      Serve({"a.txt", std::nullopt, "\"v1\""}, content, {{"If-Modified-Since", after}}).status,
      200);
  Answer untagged = Serve({"a.txt", kMtime, ""}, content, {{"If-Modified-Since", at}});
  EXPECT_EQ(untagged.status, 304);
  EXPECT_EQ(untagged.Header("Last-Modified"), at);
  EXPECT_EQ(Serve({"a.txt", kMtime, ""}, content, {{"If-None-Match", "\"v1\""}}).status, 200);
}

TEST(ServeContent, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string body;           // for 206
    // Compared in every case, so the empty text of the 200 rows demands that no Content-Range is
    // sent.
    std::string content_range;  // for 206 and 416
  };
  // Sixteen ranges of one byte each are still honoured and seventeen are not. Together they cover
  // 17 bytes at most, below the file's 26, so the count alone decides and not the rule on total
  // size.
  std::string sixteen = "bytes=0-0";
  for (int i = 1; i < 16; ++i) sixteen += "," + std::to_string(i) + "-" + std::to_string(i);
  const std::string seventeen = sixteen + ",16-16";
  // A suffix counts from the end: -3 starts at 26 - 3 = 23. An end past the file is cut to 25,
  // even when the number is too large for 64 bits, while a start at 26 or beyond cannot be met and
  // gives 416.
  const std::vector<Case> cases = {
      {"bytes=0-4", 206, "abcde", "bytes 0-4/26"},
      {"BYTES=0-0", 206, "a", "bytes 0-0/26"},
      {"bytes=-3", 206, "xyz", "bytes 23-25/26"},
      {"bytes=20-", 206, "uvwxyz", "bytes 20-25/26"},
      {"bytes=20-100", 206, "uvwxyz", "bytes 20-25/26"},
      {"bytes=-100", 206, std::string(kAlphabet), "bytes 0-25/26"},
      {"bytes= 30-40 , 0-1", 206, "ab", "bytes 0-1/26"},  // the part past the end is dropped
      {"bytes=0-99999999999999999999999", 206, std::string(kAlphabet), "bytes 0-25/26"},
      {"bytes=26-", 416, "", "bytes */26"},
      {"bytes=-0", 416, "", "bytes */26"},
      {"bytes=99999999999999999999999-", 416, "", "bytes */26"},
      // Not honoured: the whole file with 200.
      {"bytes=5-2", 200, "", ""},
      {"bytes=abc", 200, "", ""},
      {"bytes=1", 200, "", ""},
      {"bytes=", 200, "", ""},
      {"bytes=,", 200, "", ""},
      {"items=0-1", 200, "", ""},
      {"bytes=0-25,0-25", 200, "", ""},  // more bytes than the file holds
      {seventeen, 200, "", ""},
  };
  for (const Case& c : cases) {
    Answer a = ServeAlphabet({{"Range", c.range}});
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.Header("Accept-Ranges"), "bytes") << c.range;
    EXPECT_EQ(a.Header("Content-Range"), c.content_range) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(a.body, c.body) << c.range;
    }
    if (c.status == 200) {
      EXPECT_EQ(a.body, kAlphabet) << c.range;
    }
  }
  // Checked apart from the table, because the parts come with a boundary that changes from answer
  // to answer.
  EXPECT_EQ(ServeAlphabet({{"Range", sixteen}}).status, 206);

  // An empty file has no satisfiable range.
  MemoryContent empty("");
  EXPECT_EQ(Serve({"e.txt", std::nullopt, ""}, empty, {{"Range", "bytes=0-"}}).status, 416);
  EXPECT_EQ(Serve({"e.txt", std::nullopt, ""}, empty, {{"Range", "bytes=-1"}}).status, 416);
}

// Pins the framing byte for byte: each part has its own Content-Range and the file's type, and
// "24-" is resolved to 24-25.
TEST(ServeContent, SeveralRangesAreAMultipartBody) {
  Answer a = ServeAlphabet({{"Range", "bytes=0-1,24-"}});
  ASSERT_EQ(a.status, 206);
  const std::string type = a.Header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // Stops here on a mismatch, since substr below would throw on a type shorter than the prefix.
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is random, so the expected body is built from the one announced.
  const std::string b = type.substr(prefix.size());
  EXPECT_EQ(b.size(), 32u);
  EXPECT_EQ(a.body, "--" + b +
                        "\r\nContent-Range: bytes 0-1/26\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\nab\r\n--" +
                        b +
                        "\r\nContent-Range: bytes 24-25/26\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\nyz\r\n--" +
                        b + "--\r\n");
  EXPECT_EQ(a.Header("Content-Range"), "");
}

// A validator that no longer holds turns 206 into 200 with the whole file, which keeps a client
// from joining parts of two versions.
TEST(ServeContent, IfRangeGuardsTheRange) {
  const HeaderList range = {{"Range", "bytes=0-1"}};
  struct Case {
    std::string if_range;
    int status;
  };
  // The date must be equal: one second later gives 200, although If-Unmodified-Since would accept
  // it.
  const std::vector<Case> cases = {
      {"\"v1\"", 206},
      {"\"old\"", 200},
      {"W/\"v1\"", 200},  // weak tags never match strongly
      {FormatHttpDate(kMtime), 206},
      {FormatHttpDate(kMtime + 1), 200},
      {"not a date", 200},
  };
  for (const Case& c : cases) {
    HeaderList h = range;
    h.push_back({"If-Range", c.if_range});
    Answer a = ServeAlphabet(h);
    EXPECT_EQ(a.status, c.status) << c.if_range;
    EXPECT_EQ(a.body, c.status == 206 ? "ab" : kAlphabet) << c.if_range;
  }
}

// Content whose reads fail after `good` bytes.
class FailingContent final : public ContentSource {
 public:
  // Reads succeed only while they end at or before `good`; a read across it fails as a whole and
  // adds no bytes.
  FailingContent(uint64_t size, uint64_t good) : size_(size), good_(good) {}
  uint64_t Size() const override { return size_; }
  core::Error ReadAt(uint64_t offset, size_t length, std::string& out) const override {
    if (offset + length > good_) return core::New("read: input/output error");
    out.append(length, 'x');
    return {};
  }

 private:
  uint64_t size_, good_;
};

TEST(ServeContent, ReadFailuresNeverLookComplete) {
  // Buffered: nothing was sent yet, so the answer becomes a plain 500.
  FailingContent small(100, 0);
  // The 100 bytes stay below the threshold, and the read of 0 to 100 runs past a `good` of 0. The
  // validators must go, since they would describe the file and not the error text.
  Answer a = Serve({"f.txt", kMtime, "\"t\""}, small, {});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Header("ETag"), "");
  EXPECT_EQ(a.Header("Last-Modified"), "");
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");

  // Streamed: the body stops short of its declared length (the server then drops the connection).
  const uint64_t size = kStreamThreshold * 2;
  // Four chunks of 256 KiB arrive, and the fifth would end past the 1 MiB that can be read. The
  // 200 and the declared 2 MiB are out by then.
  FailingContent large(size, kStreamThreshold);
  Answer b = Serve({"f.bin", std::nullopt, ""}, large, {});
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.Header("Content-Length"), std::to_string(size));
  EXPECT_LT(b.body.size(), size);

  // A HEAD request of a streamed body reads nothing.
  FailingContent unreadable(size, 0);
  // Should the type need sniffing, a failed read there only costs the exact type; the length comes
  // from Size().
  Answer c = Serve({"f.bin", std::nullopt, ""}, unreadable, {}, "HEAD");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.Header("Content-Length"), std::to_string(size));
}

TEST(ContentType, ByExtensionThenBySniffing) {
  // An empty type means that the name tells nothing and sniffing takes over. Only the last
  // extension of the last path element counts, in either case: "main.js.map" is a map and the dot
  // in "dir.v1/noext" is ignored.
  const std::vector<std::pair<std::string, std::string>> by_name = {
      {"index.html", "text/html; charset=utf-8"},
      {"A.HTML", "text/html; charset=utf-8"},
      {"assets/site.css", "text/css; charset=utf-8"},
      {"app.mjs", "text/javascript; charset=utf-8"},
      {"f.woff2", "font/woff2"},
      {"logo.svg", "image/svg+xml"},
      {"manifest.webmanifest", "application/manifest+json"},
      {"main.js.map", "application/json"},
      {"noext", ""},
      {"dir.v1/noext", ""},
      {"trailing.", ""},
      {"file.unknownext", ""},
  };
  for (const auto& [name, type] : by_name) EXPECT_EQ(TypeByExtension(name), type) << name;

  using namespace std::string_literals;
  // The s suffix keeps NUL bytes, at which a plain literal would be cut. "\x00" stands apart from
  // "asm" because the escape would otherwise take in the a as a hex digit.
  const std::vector<std::pair<std::string, std::string>> by_content = {
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {" \r\n<HTML>", "text/html; charset=utf-8"},
      {"<p>hello", "text/html; charset=utf-8"},
      {"<!-- x -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\x89PNG\r\n\x1A\n rest", "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"%PDF-1.7", "application/pdf"},
      {"\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"wOF2....", "font/woff2"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"\x01\x02\x03"s, "application/octet-stream"},
      {std::string(600, 'a') + "\x01", "text/plain; charset=utf-8"},  // beyond 512 bytes
  };
  for (const auto& [bytes, type] : by_content) EXPECT_EQ(DetectContentType(bytes), type) << bytes;

  MemoryContent html("<html><body>x</body></html>");
  EXPECT_EQ(Serve({"page", std::nullopt, ""}, html, {}).Header("Content-Type"),
            "text/html; charset=utf-8");
}

TEST(HttpDate, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(1709164800), "Thu, 29 Feb 2024 00:00:00 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(ParseHttpDate("Thu, 29 Feb 2024 00:00:00 GMT"), 1709164800);
  // Parsing must undo formatting exactly, since If-Range compares an echoed Last-Modified for
  // equality.
  for (int64_t t : {int64_t{0}, int64_t{951782400}, kMtime, int64_t{4102444799}}) {
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(t)), t) << t;
  }
  // A zone other than GMT, a one-digit day, 29 February in a common year, hour 24, an unknown
  // month, a trailing blank and lower-case names are all refused. A refused date makes
  // If-Modified-Since count as absent.
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Sun, 29 Feb 2023 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                          "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT ",
                          "sun, 06 nov 1994 08:49:37 gmt", "1700000000"}) {
    EXPECT_EQ(ParseHttpDate(bad), std::nullopt) << bad;
  }
}

TEST(FrontendPath, UnescapeAndClean) {
  // Both hex cases are decoded and + stays a plus. Dots that come out of escapes are left in
  // place, so cleaning has to run after decoding to see them.
  EXPECT_EQ(UnescapePath("/a%2Fb%2e%2E/%41+"), "/a/b../A+");
  EXPECT_EQ(UnescapePath("/%00"), std::string("/\0", 2));
  for (const char* bad : {"/%", "/%4", "/%zz", "/%%41", "/a%2"}) {
    EXPECT_EQ(UnescapePath(bad), std::nullopt) << bad;
  }
  // Parent steps stop at the root: in "/../a/../../b" the first has nothing to remove, the second
  // removes a, the third again nothing, which leaves "/b". Three dots are an ordinary name.
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", "/"},
      {"/", "/"},
      {"..", "/"},
      {"/../..", "/"},
      {"a", "/a"},
      {"/a/b/", "/a/b"},
      {"//a///b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/../..", "/"},
      {"/../a/../../b", "/b"},
      {"/...", "/..."},
  };
  for (const auto& [in, out] : clean) EXPECT_EQ(CleanRootedPath(in), out) << in;
}

TEST(FrontendPath, RefersToPath) {
  // An empty reference, or one with only a query or fragment, means the requested path itself.
  // Escapes are decoded (%69 is i), a backslash counts as a slash and blanks around are dropped.
  for (const char* same : {"", "/icon.svg", "icon.svg", "./icon.svg", "?v=1", "#x",
                           "/x/../icon.svg", "/%69con.svg", "\\icon.svg", "\t/icon.svg "}) {
    EXPECT_TRUE(RefersToPath(same, "/icon.svg")) << same;
  }
  // A scheme or a host leads elsewhere, also when the second slash is a backslash. Case and a
  // trailing slash count, and a bad escape matches nothing.
  for (const char* other :
       {"https://cdn/icon.svg", "//cdn/icon.svg", "/\\cdn/icon.svg", "data:image/svg+xml,<svg/>",
        "/icon.svg/", "/icon.svg/.", "/ICON.svg", "/img/icon.svg", "icon.svg%zz", "../icon.svgx"}) {
    EXPECT_FALSE(RefersToPath(other, "/icon.svg")) << other;
  }
  // Relative references resolve against the requested path's folder.
  EXPECT_TRUE(RefersToPath("../b/c.svg", "/b/c.svg"));
  EXPECT_FALSE(RefersToPath("c.svg", "/b/d.svg"));
}

}  // namespace
}  // namespace bridge
