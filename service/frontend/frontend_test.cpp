/*
 * Checks how a web front picks its answer for a request path: script, brand image, overlay file,
 * built-in file or index page. Most tests build a Frontend over the small table kTree, with or
 * without an overlay folder, and call its handler directly, without a server. Each fixture object
 * has its own temporary folder, and tests change the overlay after the front is built, because
 * files are looked up afresh for each request. Fallback is recognised by comparing the body with
 * the known index page. The last test repeats key cases over real connections, where streaming,
 * HEAD and shutdown come into play.
 */
#include "service/frontend/frontend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "internal/json/value.h"
#include "mivo/app.h"
#include "service/frontend/front_testing.h"
#include "testing/http_client.h"

namespace bridge {
namespace {

using testing::Answer;
using testing::Call;
using testing::HeaderList;
using testing::TempDir;

constexpr std::string_view kIndex = "<!doctype html><title>test index</title><div id=root></div>";
// Searched for in answer bodies: finding it means a file outside the overlay was read. It must not
// occur in the index page or in any overlay file.
constexpr std::string_view kSecret = "TOP-SECRET";
constexpr std::string_view kSVG = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

// A built-in tree with more than the repository's placeholder page (sorted by name).
constexpr StaticFile kTree[] = {
    {"static/app.js", "console.log('built-in');", "\"b-app\""},
    {"static/assets/logo.png", "\x89PNG\r\n\x1A\n-image-", "\"b-png\""},
    {"static/index.html", kIndex, "\"b-index\""},
    {"static/robots", "User-agent: *\nDisallow:\n", "\"b-robots\""},
};

// The other settings keep their defaults, which is enough because the front takes only Brand from
// the configuration.
Config WithBrand(Brand brand) {
  Config c;
  c.Brand = std::move(brand);
  return c;
}

// A folder holding the overlay directory and, beside it, a secret no request may read.
class FrontendTest : public ::testing::Test {
 protected:
  // The secret is a sibling of the overlay, so a single ".." step out of the overlay would reach
  // it. The overlay itself starts out empty.
  FrontendTest() {
    tmp_.Write("secret.txt", kSecret);
    tmp_.Mkdir("overlay");
  }

  std::string Overlay() const { return tmp_.At("overlay"); }
  // A negative `mtime` leaves the time the write gave the file; tests that check Last-Modified
  // must pass one.
  void WriteOverlay(std::string_view rel, std::string_view bytes, int64_t mtime = -1) {
    tmp_.Write("overlay/" + std::string(rel), bytes, mtime);
  }

  // An empty directory name switches the overlay off. The front keeps its own copy of the brand
  // and the overlay's path, so a temporary `config` is fine and files may be written after this
  // call.
  std::shared_ptr<const Frontend> Make(bool with_overlay, const Config& config = BuiltinConfig()) {
    auto f = NewFrontendFromTree(with_overlay ? Overlay() : "", config, kTree);
    EXPECT_TRUE(f.has_value()) << f.error().Message();
    return f ? *f : nullptr;
  }

  // The target is split at "?" by Call, and its path reaches ServeHTTP still percent-encoded, so
  // decoding is tested too.
  static Answer Get(const Frontend& f, std::string target, const HeaderList& headers = {},
                    std::string method = "GET") {
    return Call([&f](const mivo::Request& r, mivo::ResponseWriter& w) { f.ServeHTTP(r, w); },
                std::move(method), std::move(target), headers);
  }

  // Compares with the built-in page, so it fails when an overlay supplies its own index.html.
  // `what` names the case in messages from loops.
  static void ExpectIndex(const Answer& a, const std::string& what) {
    EXPECT_EQ(a.status, 200) << what;
    EXPECT_EQ(a.Header("Content-Type"), kHTMLType) << what;
    EXPECT_EQ(a.body, kIndex) << what;
  }

  TempDir tmp_;
};

// The built-in tree is the web front's production build when the build made one, else the
// repository's placeholder page; either way its index page answers every client-side route.
TEST(FrontendInit, BuiltinTreeServesItsIndexPage) {
  auto front = NewFrontend("", BuiltinConfig());
  ASSERT_TRUE(front.has_value()) << front.error().Message();
  auto get = [&](std::string target) {
    return Call([&](const mivo::Request& r, mivo::ResponseWriter& w) { (*front)->ServeHTTP(r, w); },
                "GET", std::move(target));
  };
  Answer root = get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.Header("Content-Type"), kHTMLType);
  // The page has to load the environment script itself; otherwise window.ENV would not be set for
  // the application.
  EXPECT_NE(root.body.find("<script src=\"/envs.js\"></script>"), std::string::npos);
  EXPECT_EQ(root.Header("ETag"), "");  // the fallback page is not a static file
#ifdef WEB_FRONT_BUILT
  // The type check matters here: a file missing from the tree would still get status 200 and a
  // non-empty body, namely the index page as HTML.
  for (auto [path, type] : {std::pair{"/app.js", "text/javascript; charset=utf-8"},
                            std::pair{"/app.css", "text/css; charset=utf-8"},
                            std::pair{"/mark.svg", "image/svg+xml"}}) {
    Answer a = get(path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.Header("Content-Type"), type) << path;
    EXPECT_FALSE(a.body.empty()) << path;
  }
#else
  // Pins the placeholder page's exact size in bytes, so any edit to that page must change this
  // number too.
  EXPECT_EQ(root.body.size(), 340u);
  EXPECT_NE(root.body.find("<title>Orvo Bridge</title>"), std::string::npos);
#endif

  EXPECT_EQ(get("/swap/123").body, root.body);

  Answer index = get("/index.html");  // the same bytes, served as a static file
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("Content-Type"), kHTMLType);
  EXPECT_EQ(index.body, root.body);
  // Accept-Ranges and an entity tag show that the static-file path answered, since the index
  // fallback sets only a Content-Type. Last-Modified stays empty because built-in files carry no
  // modification time.
  EXPECT_EQ(index.Header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(index.Header("ETag").empty());
  EXPECT_EQ(index.Header("Last-Modified"), "");
}

TEST(FrontendInit, MissingFolderOrIndexFails) {
  // "staticx/" begins with the same letters as the wanted folder, so this also checks that the
  // folder name is matched as a whole path element.
  constexpr StaticFile kNoStatic[] = {{"public/index.html", "x", "\"1\""},
                                      {"staticx/index.html", "x", "\"2\""}};
  auto a = NewFrontendFromTree("", BuiltinConfig(), kNoStatic);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Message(), "sub-fs: open static: file does not exist");
  EXPECT_TRUE(a.error().Is(ErrStaticNotExist));

  // An index page in a subfolder does not count: the lookup is for exactly "index.html" directly
  // below "static".
  constexpr StaticFile kNoIndex[] = {{"static/app.js", "x", "\"1\""},
                                     {"static/sub/index.html", "x", "\"2\""}};
  auto b = NewFrontendFromTree("", BuiltinConfig(), kNoIndex);
  ASSERT_FALSE(b.has_value());
  // Two wraps build this text, the inner one adding "open index.html: " and the outer one "read
  // index.html: ". The next check shows that the original error can still be identified through
  // both.
  EXPECT_EQ(b.error().Message(), "read index.html: open index.html: file does not exist");
  EXPECT_TRUE(b.error().Is(ErrStaticNotExist));
}

TEST_F(FrontendTest, UnknownPathsFallBackToTheIndexForEveryMethod) {
  auto f = Make(false);
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    // Each target misses for its own reason: "/assets" is only a prefix of a file name, "/APP.JS"
    // differs in case, "/static/index.html" repeats the folder already stripped from the names,
    // "/%zz" is a malformed escape, and "*" has no leading slash.
    for (std::string target : {"/", "/swap/123", "/swap/123?tab=2", "/assets", "/assets/",
                               "/APP.JS", "/static/index.html", "/%zz", "*"}) {
      ExpectIndex(Get(*f, target, {}, method), method + " " + target);
    }
  }
}

TEST_F(FrontendTest, BuiltinFilesAreStaticFiles) {
  auto f = Make(false);
  Answer js = Get(*f, "/app.js?v=3", {}, "POST");  // methods are not distinguished
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log('built-in');");
  EXPECT_EQ(js.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.Header("ETag"), "\"b-app\"");
  EXPECT_EQ(js.Header("Last-Modified"), "");

  EXPECT_EQ(Get(*f, "/assets/logo.png").Header("Content-Type"), "image/png");
  // "robots" has no extension, so its type has to come from its content.
  EXPECT_EQ(Get(*f, "/robots").Header("Content-Type"), "text/plain; charset=utf-8");  // sniffed
  EXPECT_EQ(Get(*f, "/%61pp.js").body, js.body);  // escapes are decoded

  // Built-in files have no modification time: only their entity tag makes requests conditional.
  EXPECT_EQ(Get(*f, "/app.js", {{"If-None-Match", "\"b-app\""}}).status, 304);
  // The date lies far ahead, so a file with any known modification time would count as unchanged
  // and give 304.
  EXPECT_EQ(Get(*f, "/app.js", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}).status,
            200);
  // Both ends of a byte range are inclusive: 0-6 is seven bytes, "console".
  Answer part = Get(*f, "/app.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
}

TEST_F(FrontendTest, OverlayFileWinsWithItsModificationTime) {
  auto f = Make(true);
  // 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT, the value expected in Last-Modified below.
  WriteOverlay("app.js", "console.log('overlay');", 1700000000);
  WriteOverlay("js/chunk.1.js", "chunk", 1700000000);

  Answer a = Get(*f, "/app.js");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "console.log('overlay');");
  EXPECT_EQ(a.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(a.Header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  // Overlay files are served with an empty entity tag, so the built-in file's tag must not show up
  // on the overlay's bytes.
  EXPECT_EQ(a.Header("ETag"), "");
  EXPECT_EQ(Get(*f, "/js/chunk.1.js").body, "chunk");
  // No folder "x" exists. The path is cleaned as text to "js/chunk.1.js" before anything is
  // opened, so the missing folder does no harm.
  EXPECT_EQ(Get(*f, "/js/./x/../chunk.1.js").body, "chunk");

  EXPECT_EQ(Get(*f, "/app.js", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}).status,
            304);
  // One second before the file's time, so the file counts as modified; the equal time above still
  // gives 304.
  EXPECT_EQ(Get(*f, "/app.js", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}).status,
            200);

  // Read on every request: a change shows at once; removing it uncovers the built-in file.
  WriteOverlay("app.js", "console.log('v2');");
  EXPECT_EQ(Get(*f, "/app.js").body, "console.log('v2');");
  std::filesystem::remove(tmp_.At("overlay/app.js"));
  EXPECT_EQ(Get(*f, "/app.js").body, "console.log('built-in');");

  // A directory is not a file; a missing overlay directory is no error.
  ExpectIndex(Get(*f, "/js"), "/js");
  // The front holds only the directory's path, so from here on each overlay lookup fails and the
  // search moves on to the built-in files.
  std::filesystem::remove_all(Overlay());
  EXPECT_EQ(Get(*f, "/app.js").body, "console.log('built-in');");
  ExpectIndex(Get(*f, "/js/chunk.1.js"), "overlay gone");
}

TEST_F(FrontendTest, OverlayIndexPageServesClientRoutes) {
  auto f = Make(true);
  ExpectIndex(Get(*f, "/swap/1"), "no overlay index");
  constexpr std::string_view kOverlayIndex = "<html><script src=/app.4f2c.js></script></html>";
  WriteOverlay("index.html", kOverlayIndex);
  // "/%zz" skips the file lookups but still gets the overlay's page, and "/envs.js/" is not the
  // exact script path. Both must end at the same index as an ordinary client route.
  for (std::string target : {"/", "/swap/1", "/%zz", "/envs.js/"}) {
    Answer a = Get(*f, target);
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_EQ(a.Header("Content-Type"), kHTMLType) << target;
    EXPECT_EQ(a.body, kOverlayIndex) << target;
  }
  // The file has to go first, since creating a link fails when the name already exists.
  std::filesystem::remove(tmp_.At("overlay/index.html"));
  // A relative link target is resolved from the link's own folder, so this one points at the
  // secret beside the overlay.
  tmp_.Symlink("../secret.txt", "overlay/index.html");
  ExpectIndex(Get(*f, "/swap/1"), "index linking outside");
}

TEST_F(FrontendTest, NonRegularOverlayFilesCountAsAbsent) {
  auto f = Make(true);
  // A plain open of a FIFO for reading waits for a writer. None ever comes here, so a blocking
  // open would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(tmp_.At("overlay/app.js").c_str(), 0600), 0);  // opening must not block
  EXPECT_EQ(Get(*f, "/app.js").body, "console.log('built-in');");
  if (geteuid() != 0) {  // root reads files whatever their mode
    WriteOverlay("robots", "overlay robots");
    // With mode 0 the file exists but cannot be read, and the built-in file of the same name has
    // to answer.
    ASSERT_EQ(chmod(tmp_.At("overlay/robots").c_str(), 0), 0);
    EXPECT_EQ(Get(*f, "/robots").body, "User-agent: *\nDisallow:\n");
  }
}

TEST_F(FrontendTest, RequestPathsNeverReadOutsideTheOverlay) {
  auto f = Make(true);
  WriteOverlay("ok.txt", "fine");
  tmp_.Mkdir("overlay/sub");
  // The links from here to "climb" leave the overlay in different ways: relative, absolute,
  // through a folder, from a subfolder, and down into "sub" before going up twice. "loop" points
  // at itself and never resolves.
  tmp_.Symlink("../secret.txt", "overlay/up");
  tmp_.Symlink(tmp_.At("secret.txt"), "overlay/abs");
  tmp_.Symlink("/ok.txt", "overlay/rooted");  // absolute targets are refused, not re-rooted
  tmp_.Symlink("..", "overlay/parent");
  tmp_.Symlink("../../secret.txt", "overlay/sub/deep");
  tmp_.Symlink("sub/../../secret.txt", "overlay/climb");
  tmp_.Symlink("loop", "overlay/loop");
  tmp_.Symlink("ok.txt", "overlay/alias.txt");
  // Uses ".." yet stays inside: from "sub" it leads up to the overlay's own ok.txt. Refusing every
  // ".." in a link would break this case.
  tmp_.Symlink("../ok.txt", "overlay/sub/back.txt");
  tmp_.Symlink("sub", "overlay/subdir");
  // Links that stay inside are followed.
  EXPECT_EQ(Get(*f, "/ok.txt").body, "fine");
  EXPECT_EQ(Get(*f, "/alias.txt").body, "fine");
  EXPECT_EQ(Get(*f, "/sub/back.txt").body, "fine");
  // Passes through two links, "subdir" to "sub" and then "back.txt" to "../ok.txt".
  EXPECT_EQ(Get(*f, "/subdir/back.txt").body, "fine");

  const std::string abs = tmp_.At("secret.txt");  // "/tmp/frontend-test-XXXXXX/secret.txt"
  // Covers plain and encoded dots and slashes, backslashes, absolute paths, links and NUL bytes.
  // For example, "/..%2fsecret.txt" decodes to "/../secret.txt" and is cleaned to "secret.txt",
  // which the overlay lacks. "/ok.txt%00" would name an existing file if the name were cut at the
  // NUL, so getting the index shows it was refused.
  const std::vector<std::string> hostile = {
      "/../secret.txt",
      "/../../secret.txt",
      "/ok.txt/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/..%2fsecret.txt",
      "/.%2e/secret.txt",
      "/..%5csecret.txt",
      "/..\\secret.txt",
      "/\\..\\secret.txt",
      "/" + abs,
      "/%2f" + abs.substr(1),
      "/../../../../../../.." + abs,
      "/up",
      "/abs",
      "/rooted",
      "/parent/secret.txt",
      "/sub/deep",
      "/climb",
      "/loop",
      "/secret.txt%00.js",
      "/ok.txt%00",
      "/%00/../secret.txt",
      "/%zz/../secret.txt",
  };
  for (const std::string& target : hostile) {
    Answer a = Get(*f, target);
    // Absence of the secret alone would also hold for an empty or error answer, so the full index
    // page is required as well.
    EXPECT_EQ(a.body.find(kSecret), std::string::npos) << target;
    ExpectIndex(a, target);
  }
}

TEST_F(FrontendTest, EnvScriptWithTheBuiltinBrand) {
  auto f = Make(false);
  Answer a = Get(*f, "/envs.js", {}, "POST");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "application/javascript");
  // Compared byte for byte, so the order of the keys and of the Brand fields counts.
  EXPECT_EQ(a.body,
            "window.ENV = {\"apiBase\":\"/v1/bridge\",\"brand\":{\"Name\":\"Orvo Bridge\","
            "\"Title\":\"Orvo Bridge\",\"LogoURL\":\"/logo.svg\",\"IconURL\":\"/icon.svg\","
            "\"BrandHost\":\"\"}};");
  // Only the exact path is the script.
  ExpectIndex(Get(*f, "/ENVS.JS"), "/ENVS.JS");
  ExpectIndex(Get(*f, "/envs.js/"), "/envs.js/");
}

TEST_F(FrontendTest, EnvScriptKeepsConfigurationTextInsideItsStrings) {
  // Each field tries another way out: closing the script element, ending the string, the line
  // separators U+2028 and U+2029, a backslash with a newline and quotes, and "<!--", which changes
  // how HTML reads a script.
  Brand hostile{.Name = "</script><script>alert(1)</script>",
                .Title = "\"};alert(document.cookie);//",
                .LogoURL = "a\u2028b\u2029c",
                .IconURL = "back\\slash\n'quote'",
                .BrandHost = "x&y<!--"};
  auto f = Make(false, WithBrand(hostile));
  std::string body = Get(*f, "/envs.js").body;
  ASSERT_TRUE(body.starts_with("window.ENV = "));
  ASSERT_TRUE(body.ends_with("};"));
  // Without a raw "<" neither "</script>" nor "<!--" can appear in the output, whichever field it
  // came from.
  EXPECT_EQ(body.find('<'), std::string::npos);
  EXPECT_EQ(body.find('\n'), std::string::npos);
  EXPECT_EQ(body.find("\u2028"), std::string::npos);
  EXPECT_EQ(body.find("\u2029"), std::string::npos);
  // The object reads back to exactly the configured texts.
  std::string_view object(body);
  object.remove_prefix(std::string_view("window.ENV = ").size());
  // Drops only the final ";". The "}" before it closes the object and has to stay for the parse.
  object.remove_suffix(1);
  auto v = json::Parse(object);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  const json::Value* brand = v->Find("brand");
  ASSERT_NE(brand, nullptr);
  EXPECT_EQ(brand->Find("Name")->AsString(), hostile.Name);
  EXPECT_EQ(brand->Find("Title")->AsString(), hostile.Title);
  EXPECT_EQ(brand->Find("LogoURL")->AsString(), hostile.LogoURL);
  EXPECT_EQ(brand->Find("IconURL")->AsString(), hostile.IconURL);
  EXPECT_EQ(brand->Find("BrandHost")->AsString(), hostile.BrandHost);
}

TEST_F(FrontendTest, BrandAssetsComeFromTheOverlayElseTheirURL) {
  struct Case {
    std::string url;
    int status;  // 302 redirects to `url`
  };
  // Whether a URL leads back is judged as a browser would resolve it: "#top" keeps the current
  // path, "%6C" is "l", a backslash acts as a slash and outer spaces are dropped. Another host,
  // another letter case or a trailing slash makes it a different address.
  const std::vector<Case> cases = {
      {"https://cdn.example/logo.svg", 302},
      {"//cdn.example/logo.svg", 302},
      {"/brand/logo.svg", 302},
      {"/logo.svg/", 302},  // another path: it ends at the index page, not here
      {"/Logo.svg", 302},
      {"", 404},
      // Leading back to the very path requested: 404 instead of a redirect loop.
      {"/logo.svg", 404},
      {"logo.svg", 404},
      {"./logo.svg", 404},
      {"/logo.svg?v=2", 404},
      {"#top", 404},
      {"/a/../logo.svg", 404},
      {"/%6Cogo.svg", 404},
      {"\\logo.svg", 404},
      {" /logo.svg ", 404},
      // Control characters would split the header.
      {"/x\r\nSet-Cookie: a=b", 404},
  };
  for (const Case& c : cases) {
    // The brand is fixed at construction, so each case needs its own front. With no overlay, the
    // URL alone decides the answer.
    auto f = Make(false, WithBrand({.LogoURL = c.url}));
    Answer a = Get(*f, "/logo.svg");
    EXPECT_EQ(a.status, c.status) << c.url;
    if (c.status == 302) {
      EXPECT_EQ(a.Header("Location"), c.url);
    } else {
      EXPECT_EQ(a.Header("Location"), "");
      EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.body, "404 page not found\n");
    }
  }

  // The overlay's file wins over the URL, for both names, whatever the method.
  auto f = Make(true, WithBrand({.LogoURL = "https://cdn.example/l.svg", .IconURL = "/icon.svg"}));
  // IconURL names the requested path itself and the overlay has no icon yet, so 404 is left. The
  // same front serves the file once it is written below.
  EXPECT_EQ(Get(*f, "/icon.svg").status, 404);
  WriteOverlay("logo.svg", kSVG);
  WriteOverlay("icon.svg", "<svg id=icon/>");
  Answer logo = Get(*f, "/logo.svg", {}, "POST");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.Header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(logo.body, kSVG);
  EXPECT_EQ(Get(*f, "/icon.svg").body, "<svg id=icon/>");

  // A brand file linking outside the overlay is not read.
  std::filesystem::remove(tmp_.At("overlay/logo.svg"));
  tmp_.Symlink("../secret.txt", "overlay/logo.svg");
  Answer escaped = Get(*f, "/logo.svg");
  // The refused link counts as a missing file, so the configured URL takes over rather than a 404.
  EXPECT_EQ(escaped.status, 302);
  EXPECT_EQ(escaped.body.find(kSecret), std::string::npos);
}

// The front mounted as the service mounts it, behind an API route, over real connections.
TEST_F(FrontendTest, ServedThroughTheAdaptorOnTheCatchAllRoute) {
  auto front = Make(true);
  std::string big(3 << 20, '\0');
  // Gives (i * 7) % 26, so the bytes run a, h, o, v, c and so on, repeating only every 26. A body
  // shifted by any other distance would not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
  WriteOverlay("big.wasm", big);

  auto app = mivo::New({.AppName = "orvo-bridge", .DisableStartupMessage = true});
  // The front answers every path it is given, so the API route must keep precedence over the
  // catch-all.
  app->Get("/health", [](mivo::Ctx& c) { return c.String(200, "ok"); });
  app->All("/*", mivo::Adapt(FrontendHandler(front)));
  // Port 0 lets the system pick a free port, which Port() reports below. This is the last ASSERT:
  // returning early once the thread runs would destroy it unjoined and end the process.
  ASSERT_FALSE(app->Open("127.0.0.1:0"));
  std::thread serving([&] { (void)app->Serve(); });
  const int port = app->Port();

  EXPECT_EQ(testkit::HttpRequest(port, "GET", "/health").body, "ok");
  for (std::string method : {"GET", "POST", "DELETE"}) {
    testkit::HttpAnswer a = testkit::HttpRequest(port, method, "/swap/1");
    EXPECT_EQ(a.status, 200) << method;
    EXPECT_EQ(a.body, kIndex) << method;
  }
  testkit::HttpAnswer hostile = testkit::HttpRequest(port, "GET", "/../secret.txt");
  EXPECT_EQ(hostile.body, kIndex);
  // A request target may also be a whole URL; the encoded dots in its path must be handled like
  // those in a plain path.
  testkit::HttpAnswer absolute = testkit::HttpRequest(port, "GET", "http://x/%2e%2e/secret.txt");
  EXPECT_EQ(absolute.body, kIndex);

  testkit::HttpAnswer head = testkit::HttpRequest(port, "HEAD", "/index.html");
  EXPECT_EQ(head.status, 200);
  // HEAD declares the length that GET would have sent, while the body stays empty.
  EXPECT_EQ(head.headers["content-length"], std::to_string(kIndex.size()));
  EXPECT_EQ(head.body, "");

  // Bodies over the buffering threshold are streamed with their length declared.
  testkit::HttpAnswer whole = testkit::HttpRequest(port, "GET", "/big.wasm");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers["content-type"], "application/wasm");
  EXPECT_EQ(whole.headers["content-length"], std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(whole.body == big);
  testkit::HttpAnswer part =
      testkit::HttpRequest(port, "GET", "/big.wasm", {{"Range", "bytes=1000000-2999999"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers["content-range"], "bytes 1000000-2999999/" + std::to_string(big.size()));
  // The range holds 2999999 - 1000000 + 1 = 2000000 bytes, hence the second argument of substr.
  EXPECT_TRUE(part.body == big.substr(1000000, 2000000));
  testkit::HttpAnswer big_head = testkit::HttpRequest(port, "HEAD", "/big.wasm");
  EXPECT_EQ(big_head.status, 200);
  EXPECT_EQ(big_head.headers["content-length"], std::to_string(big.size()));

  // Limits how long shutdown may wait for open connections.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  EXPECT_FALSE(app->ShutdownWithContext(ctx));
  cancel();
  // Serve has to return before the test ends, because the thread uses `app` by reference and a
  // thread must be joined before it is destroyed.
  serving.join();
}

}  // namespace
}  // namespace bridge
