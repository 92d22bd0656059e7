/*
 * Tests the proxy in two layers: its plain functions against tables of inputs, then whole requests
 * sent over loopback through a front App to a fake backend App. The backend echoes a request as
 * text and ParseEcho turns it back into fields, so the tests can compare what arrived after the
 * rewriting. A Gate ties a streamed answer to the client's progress, which makes buffering in the
 * proxy visible. The backend has to start before the front, because its port goes into the front's
 * backend URL. SilentBackend uses a bare socket for a peer that closes without answering.
 */
#include "service/api/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "internal/httpc/client.h"
#include "mivo/app.h"
#include "mivo/ctx.h"
#include "mivo/request_ctx.h"
#include "service/api/api_testing.h"
#include "service/api/upstream_limit.h"
#include "testing/http_client.h"

namespace bridge {
namespace {

// An App served on 127.0.0.1 with an OS-chosen port until Stop or destruction.
class Served {
 public:
  // Routes are set up before the port is opened, and Open finishes before the thread starts, so
  // port() can be used as soon as the constructor returns. When Open fails no thread is started,
  // and ok() reports that.
  explicit Served(const std::function<void(mivo::App&)>& setup)
      : app_(mivo::New({.AppName = "proxy-test", .DisableStartupMessage = true})) {
    setup(*app_);
    if (!app_->Open("127.0.0.1:0")) thread_ = std::thread([this] { (void)app_->Serve(); });
  }
  ~Served() { Stop(); }
  // The serving thread holds `this`, so the object must stay where it was built.
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // A joinable thread doubles as the "running" flag. After an explicit Stop the destructor's
  // second call finds it joined and returns at once.
  void Stop() {
    if (!thread_.joinable()) return;
    // The deadline bounds how long shutdown may wait for requests still in progress.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    (void)app_->ShutdownWithContext(ctx);
    cancel();
    // Joining here makes sure that Serve has returned before app_ is destroyed.
    thread_.join();
  }
  bool ok() const { return thread_.joinable(); }
  int port() const { return app_->Port(); }
  std::string Origin() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  std::unique_ptr<mivo::App> app_;
  std::thread thread_;
};

// What the echo backend saw, parsed back from its answer body.
struct Echo {
  std::string request_line;  // "METHOD target"
  // A list of pairs keeps the order and the repeated names, which a map would lose.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (core::EqualFold(k, name)) out.push_back(v);
    }
    return out;
  }
  // A missing or repeated field yields text such as "<0 values>" or "<2 values>", so a comparison
  // with the expected value fails and its message shows the count.
  std::string One(std::string_view name) const {
    auto v = Values(name);
    return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " values>";
  }
};

// Writes the request line, one "name: value" line per header, a blank line and then the body,
// which is the layout ParseEcho reads.
core::Error EchoRequest(mivo::Ctx& c) {
  const mivo::Request& r = c.Underlying().Req();
  std::string out = r.method + " " + r.target + "\n";
  for (const auto& [k, v] : r.headers.Entries()) out += k + ": " + v + "\n";
  out += "\n" + r.body;
  // Marks an answer as coming from the backend; tests look for it, or for its absence, at the
  // client's end.
  c.SetHeader("X-Backend", "echo");
  return c.Send(200, "text/plain", std::move(out));
}

Echo ParseEcho(const std::string& text) {
  Echo e;
  // The first blank line ends the head, so blank lines inside the body stay part of the body.
  size_t end = text.find("\n\n");
  // Text without a blank line gives an empty Echo, and the later comparison of the request line
  // then fails.
  if (end == std::string::npos) return e;
  e.body = text.substr(end + 2);
  std::string_view head(text.data(), end);
  size_t nl = head.find('\n');
  e.request_line = std::string(head.substr(0, nl));
  // nl is the end of the line just read. Each round removes the text up to and including that
  // newline and looks for the next one; on the last header line nl becomes npos, substr takes the
  // rest, and the loop ends after that line.
  while (nl != std::string_view::npos) {
    head.remove_prefix(nl + 1);
    nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    size_t colon = line.find(": ");
    if (colon != std::string_view::npos) {
      e.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
  }
  return e;
}

constexpr size_t kChunk = 64 << 10;
// 4 MiB is exactly 64 pieces of kChunk.
constexpr size_t kBig = 4 << 20;

// Steps seven letters per byte and shifts by one more letter after every 977 bytes, so the text
// does not simply repeat every 26 bytes. Two bytes one kChunk apart differ by 23 or 24 letters
// modulo 26, never by 0, so a lost, repeated or swapped piece shows up in the comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 977) % 26);
  return s;
}

// Lets the streaming route hold its answer until the client has seen the first chunk.
struct Gate {
  // Guards both flags below.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool timed_out = false;

  // The flag is set under the lock, so a waiter cannot miss the notification between testing the
  // flag and going to sleep. The gate stays open: a later Wait returns at once, and opening it
  // again changes nothing.
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    // A safety net only: a proxy that buffers would otherwise hang the test.
    if (!cv.wait_for(lock, std::chrono::seconds(30), [this] { return open; })) timed_out = true;
  }
};

// The fake legacy backend: streamed, sized, cut and hop-by-hop answers under /explorer, and an
// echo of the request everywhere else.
void SetUpBackend(mivo::App& app, Gate* gate) {
  // The handler keeps the bare pointer, so the gate must outlive the app. No Content-Length is set
  // here, so the length of this answer is not declared in advance.
  app.Get("/explorer/big", [gate](mivo::Ctx& c) -> core::Error {
    mivo::RequestCtx& rc = c.Underlying();
    const std::string body = Pattern(kBig);
    rc.SetHeader("Content-Type", "application/octet-stream");
    if (auto err = rc.Flush()) return err;
    if (auto err = rc.Write(std::string_view(body).substr(0, kChunk))) return err;
    // The head and the first 64 KiB are out at this point. The rest follows once the gate opens,
    // which keeps the request in progress for as long as a test wants.
    gate->Wait();
    for (size_t at = kChunk; at < body.size(); at += kChunk) {
      // substr shortens the last piece by itself if the size is not a multiple of kChunk.
      if (auto err = rc.Write(std::string_view(body).substr(at, kChunk))) return err;
    }
    return {};
  });
  // Sends the same bytes as the route above, but with a declared length and without waiting for
  // the gate.
  app.Get("/explorer/sized", [](mivo::Ctx& c) -> core::Error {
    mivo::RequestCtx& rc = c.Underlying();
    const std::string body = Pattern(kBig);
    rc.SetHeader("Content-Length", std::to_string(body.size()));
    if (auto err = rc.Flush()) return err;
    for (size_t at = 0; at < body.size(); at += kChunk) {
      if (auto err = rc.Write(std::string_view(body).substr(at, kChunk))) return err;
    }
    return {};
  });
  // Declares 1000 bytes, sends ten and aborts, so the receiver can tell from the count that the
  // answer is incomplete.
  app.Get("/explorer/cut", [](mivo::Ctx& c) -> core::Error {
    mivo::RequestCtx& rc = c.Underlying();
    rc.SetHeader("Content-Length", "1000");
    if (auto err = rc.Flush()) return err;
    if (auto err = rc.Write("0123456789")) return err;
    rc.AbortStream();
    return {};
  });
  app.Get("/explorer/hop", [](mivo::Ctx& c) -> core::Error {
    c.SetHeader("Keep-Alive", "timeout=5");
    c.SetHeader("Proxy-Authenticate", "Basic");
    c.SetHeader("Upgrade", "h2c");
    c.SetHeader("Trailer", "X-Sum");
    c.SetHeader("X-Kept", "yes");
    // The unusual status shows that the client's status comes from the backend and is not a
    // default 200.
    return c.Send(207, "text/plain", "hop");
  });
  // Takes what the four routes above do not, including other paths below /explorer and other
  // methods on them.
  app.All("/*", EchoRequest);
}

// The expected text is written out instead of being built from kBackendUnavailableDetail, so a
// change to the wording or to the JSON layout makes the test fail. The second literal needs its
// own delimiter because the text contains a parenthesis followed by a quote, which would end a
// plain raw string.
std::string UnavailableBody() {
  return R"({"error":"backend_unavailable","detail":"set BRIDGE_BACKEND_URL to enable )"
         R"x(swap/quote/explorer routes (legacy path; replaced in Phase 4.2 by native b-chain RPC)"})x";
}

// ---- pure pieces ----

TEST(ParseBackendURL, AcceptsHTTPURLsAndKeepsOnlySchemeAndHost) {
  // The rows cover the parts that get dropped (path, user info, query and fragment), the scheme
  // folded to lower case, and the brackets that stay around an IPv6 host.
  struct Case {
    std::string url, scheme, host;
  } cases[] = {
      {"http://127.0.0.1:8080/base", "http", "127.0.0.1:8080"},
      {"HTTPS://legacy.example.com", "https", "legacy.example.com"},
      {"http://user:pw@legacy:81/x?y=1#z", "http", "legacy:81"},
      {"http://[::1]:9000/", "http", "[::1]:9000"},
      {"http://host?q", "http", "host"},
  };
  for (const Case& c : cases) {
    auto t = ParseBackendURL(c.url);
    // This has to be an ASSERT, because the next lines dereference the result.
    ASSERT_TRUE(t) << c.url << ": " << t.error().Message();
    EXPECT_EQ(t->scheme, c.scheme) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
  }
}

TEST(ParseBackendURL, RefusedURLsLeaveTheProxyAbsent) {
  for (std::string url :
       {"", "backend:8080", "127.0.0.1:8080", "/only/a/path", "ftp://host", "http://",
        "http:///path", "http://:80", "http://host:", "http://host:99999", "http://host:8o",
        "http://[::1", "http://ho st", "http://host\r\nX: y", "://host", "http://h\xc3\xa9"}) {
    EXPECT_FALSE(ParseBackendURL(url)) << url;
    EXPECT_EQ(NewLegacyProxy(url), nullptr) << url;
  }
  // A well-formed URL does give a proxy, so the null results above come from the parsing.
  EXPECT_NE(NewLegacyProxy("http://127.0.0.1:1/base"), nullptr);
}

// BackendRequest reads path and raw_query; target is filled in to match them. The peer's address
// is not set here because the tests pass it as a separate argument.
mivo::Request MakeRequest(std::string method, std::string path, std::string query = "") {
  mivo::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  r.target = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  return r;
}

// The "@" and "//" rows check that such text stays in the path and does not move the host. In
// "/v1/bridge/explorer/a/%2e%2E/b/." the encoded pair removes "a", and the final dot leaves a
// trailing slash, which gives "/explorer/b/".
TEST(BackendRequest, RewritesToTheBackendHostAndStripsTheLegacyPrefix) {
  const BackendTarget target{"http", "legacy:8080"};
  struct Case {
    std::string path, query, url;
  } cases[] = {
      {"/v1/bridge/rate", "", "http://legacy:8080/rate"},
      {"/v1/bridge/settings", "x=1", "http://legacy:8080/settings?x=1"},
      {"/v1/bridge/explorer/tx/1", "a=%20b&c", "http://legacy:8080/explorer/tx/1?a=%20b&c"},
      {"/V1/Bridge/settings/", "", "http://legacy:8080/settings/"},
      {"/v1/bridge/explorer/@evil.example", "", "http://legacy:8080/explorer/@evil.example"},
      {"/v1/bridge/explorer//evil.example/x", "", "http://legacy:8080/explorer//evil.example/x"},
      // Dot segments are resolved here; what is left under the prefix is what the backend gets.
      {"/v1/bridge/explorer/a/../tx/./1", "", "http://legacy:8080/explorer/tx/1"},
      {"/v1/bridge/explorer/a/%2e%2E/b/.", "", "http://legacy:8080/explorer/b/"},
      {"/v1/bridge/explorer/../explorer/x", "", "http://legacy:8080/explorer/x"},
      {"/v1/bridge/explorer/...", "", "http://legacy:8080/explorer/..."},
      {"/v1/bridge/explorer/.x/..y", "", "http://legacy:8080/explorer/.x/..y"},
  };
  for (const Case& c : cases) {
    auto out = BackendRequest(target, MakeRequest("GET", c.path, c.query), "");
    ASSERT_TRUE(out) << c.path << ": " << out.error().Message();
    EXPECT_EQ(out->url, c.url) << c.path;
    // The Host header has to agree with the host in the URL, although the incoming request had
    // none.
    EXPECT_EQ(out->headers.GetOr("Host"), "legacy:8080") << c.path;
  }
}

// The rows fail at different stages: the character and leading slash checks, the prefix test after
// resolving, and the scan for separators. For example "/v1/bridge/settings/x/../../rate/.."
// resolves to "/v1/bridge/", which is none of the proxied paths, although it passes through two of
// them.
TEST(BackendRequest, RefusesTargetsThatCouldSteerTheRequest) {
  const BackendTarget target{"http", "legacy:8080"};
  struct Case {
    std::string path, query;
  } cases[] = {
      {"http://evil.example/v1/bridge/rate", ""},
      {"", ""},
      {"/v1/bridge/rate\r\nHost: evil.example", ""},
      {"/v1/bridge/rate\n", ""},
      {"/v1/bridge/a b", ""},
      {"/v1/bridge/rate#frag", ""},
      {"/v1/bridge/\xff", ""},
      {"/v1/bridge/rate", "x=1\r\nHost: evil.example"},
      {"/v1/bridge/rate", "x=1#frag"},
      // Not under a proxied route once the dot segments are resolved.
      {"/v1/bridge/explorer/../../admin/keys", ""},
      {"/v1/bridge/explorer/%2e%2e/%2E%2E/admin/keys", ""},
      {"/v1/bridge/explorer/.%2e/.%2e/admin", ""},
      {"/v1/bridge/explorer/..", ""},
      {"/v1/bridge/rate/../swaps", ""},
      {"/v1/bridge/settings/x/../../rate/..", ""},
      {"/v1/bridge", ""},
      {"/elsewhere", ""},
      {"/v1/bridge//evil.example/x", ""},
      // Separators a backend may read as "/".
      {"/v1/bridge/explorer/..%2f..%2fadmin", ""},
      {"/v1/bridge/explorer/..%5C..%5Cadmin", ""},
      {"/v1/bridge/explorer/..\\..\\admin", ""},
  };
  for (const Case& c : cases) {
    auto out = BackendRequest(target, MakeRequest("GET", c.path, c.query), "1.2.3.4");
    EXPECT_FALSE(out) << core::Quote(c.path) << " " << core::Quote(c.query);
  }
}

// In "/a/%2E/%2e%2e/b" the first escape is a single dot and vanishes, and the second removes "a",
// leaving "/b". Three encoded dots are an ordinary name and keep their spelling, ".." at the root
// stays at the root, and the empty segment in "/a//c" is kept.
TEST(RemoveDotSegments, ResolvesDotSegmentsInEverySpelling) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/", "/"},
      {"/a/b/c/./../../g", "/a/g"},
      {"/mid/content=5/../6", "/mid/6"},
      {"/a/b/..", "/a/"},
      {"/a/.", "/a/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/a//b/../c", "/a//c"},
      {"/a/%2E/%2e%2e/b", "/b"},
      {"/a/%2e%2e%2e/b", "/a/%2e%2e%2e/b"},
      {"/a/%2f/b", "/a/%2f/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(RemoveDotSegments(c.in), c.out) << c.in;
}

// The input mixes letter case and spreads the Connection names over two fields, so both must be
// read and matched without regard to case: "x-hop-b" removes "X-HOP-B".
TEST(BackendRequest, DropsHopByHopFieldsAndAppendsThePeerToForwardedFor) {
  mivo::Request in = MakeRequest("PATCH", "/v1/bridge/settings");
  in.body = "payload";
  for (auto [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Host", "front.example"},
           {"Connection", "keep-alive, X-Hop-A"},
           {"connection", "x-hop-b"},
           {"X-Hop-A", "1"},
           {"X-HOP-B", "2"},
           {"Keep-Alive", "timeout=5"},
           {"Proxy-Authorization", "Basic c2VjcmV0"},
           {"Proxy-Connection", "keep-alive"},
           {"TE", "trailers"},
           {"Trailer", "X-Sum"},
           {"Transfer-Encoding", "chunked"},
           {"Upgrade", "websocket"},
           {"Content-Length", "7"},
           {"X-Forwarded-For", "10.0.0.1"},
           {"x-forwarded-for", "10.0.0.2, 10.0.0.3"},
           {"X-Request-Id", "req-1"},
           {"Accept", "a"},
           {"Accept", "b"},
       }) {
    // Add keeps repeated names as separate fields; the two Accept, Connection and X-Forwarded-For
    // entries depend on that.
    in.headers.Add(k, v);
  }
  auto out = BackendRequest({"https", "legacy"}, in, "192.0.2.7");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->method, "PATCH");
  EXPECT_EQ(out->body, "payload");
  std::vector<std::pair<std::string, std::string>> got(out->headers.begin(), out->headers.end());
  // The order matters in this comparison: surviving fields come in their incoming order, followed
  // by Host and X-Forwarded-For, which are set after the copy loop.
  std::vector<std::pair<std::string, std::string>> want = {
      {"X-Request-Id", "req-1"},
      {"Accept", "a"},
      {"Accept", "b"},
      {"Host", "legacy"},
      {"X-Forwarded-For", "10.0.0.1, 10.0.0.2, 10.0.0.3, 192.0.2.7"},
  };
  EXPECT_EQ(got, want);

  // Without a known peer the client's own value passes unchanged; without either, none is sent.
  auto no_peer = BackendRequest({"http", "legacy"}, in, "");
  ASSERT_TRUE(no_peer);
  EXPECT_EQ(no_peer->headers.GetOr("X-Forwarded-For"), "10.0.0.1, 10.0.0.2, 10.0.0.3");
  auto bare = BackendRequest({"http", "legacy"}, MakeRequest("GET", "/v1/bridge/rate"), "");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->headers.Has("X-Forwarded-For"));
}

// `out` starts with fields as the front would have set them. Vary stays because the backend sent
// none, the request id gives way to the backend's despite its different letter case, and both
// cookies survive because earlier fields are deleted at the first cookie and not at the second.
TEST(CopyAnswerHeaders, DropsHopByHopFieldsAndReplacesEarlierOnes) {
  httpc::Headers from = {
      {"Connection", "close, X-Private"},
      {"X-Private", "1"},
      {"Keep-Alive", "timeout=5"},
      {"Transfer-Encoding", "chunked"},
      {"Proxy-Authenticate", "B"},
      {"Upgrade", "h2c"},
      {"Trailer", "X-Sum"},
      {"TE", "trailers"},
      {"Set-Cookie", "a=1"},
      {"Set-Cookie", "b=2"},
      {"x-request-id", "backend"},
      {"Content-Length", "12"},
  };
  mivo::Headers out;
  out.Add("X-Request-Id", "front");
  out.Add("Vary", "Origin");
  CopyAnswerHeaders(from, out);
  std::vector<std::pair<std::string, std::string>> want = {
      {"Vary", "Origin"},          {"Set-Cookie", "a=1"},    {"Set-Cookie", "b=2"},
      {"x-request-id", "backend"}, {"Content-Length", "12"},
  };
  EXPECT_EQ(out.Entries(), want);
}

// ---- through real connections ----

class ProxyTest : public ::testing::Test {
 protected:
  // The backend is a member and is already running here, so its port is known when the front's
  // routes are registered.
  void SetUp() override {
    ASSERT_TRUE(backend_.ok());
    // The path of the backend URL is not used.
    front_ = std::make_unique<Served>([this](mivo::App& app) {
      RegisterLegacyProxyRoutes(app, NewLegacyProxy("http://" + backend_.Origin() + "/base"));
    });
    ASSERT_TRUE(front_->ok());
  }

  // The backend's routes point to this gate, so it is declared first. Members are destroyed in
  // reverse order: the front stops, then the backend, and the gate goes last.
  Gate gate_;
  Served backend_{[this](mivo::App& app) { SetUpBackend(app, &gate_); }};
  std::unique_ptr<Served> front_;
};

// Sends one hand-written request to check the header rewriting, then a table of methods, with and
// without a body, to check the request line and the body.
TEST_F(ProxyTest, ForwardsMethodTargetHeadersAndBody) {
  testkit::HttpAnswer a = testkit::ParseAnswer(testkit::SendRaw(
      front_->port(),
      "GET /v1/bridge/settings?x=1 HTTP/1.1\r\nHost: front\r\nConnection: close, X-Hop\r\n"
      "X-Request-Id: rid-42\r\nX-Forwarded-For: 10.0.0.1\r\nX-Hop: secret\r\n"
      "Keep-Alive: timeout=1\r\nProxy-Authorization: Basic eA==\r\nUpgrade: websocket\r\n\r\n",
      10000, /*half_close=*/false));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.headers["x-backend"], "echo");
  Echo e = ParseEcho(a.body);
  EXPECT_EQ(e.request_line, "GET /settings?x=1");
  // Host carries the backend's own port, not the "front" that the client sent.
  EXPECT_EQ(e.One("Host"), backend_.Origin());
  EXPECT_EQ(e.One("X-Request-Id"), "rid-42");
  EXPECT_EQ(e.One("X-Forwarded-For"), "10.0.0.1, 127.0.0.1");
  for (const char* gone : {"X-Hop", "Keep-Alive", "Proxy-Authorization", "Upgrade"}) {
    EXPECT_TRUE(e.Values(gone).empty()) << gone;
  }
  // The link between proxy and backend may have a Connection field of its own. What matters is
  // that the client's token did not travel along.
  EXPECT_TRUE(e.Values("Connection").empty() ||
              e.One("Connection").find("X-Hop") == std::string::npos);

  struct Case {
    std::string method, path, body, line;
  } cases[] = {
      {"POST", "/v1/bridge/rate", R"({"pair":"a/b"})", "POST /rate"},
      {"PUT", "/v1/bridge/settings", "k=v", "PUT /settings"},
      {"DELETE", "/v1/bridge/explorer/tx/1?full=1", "", "DELETE /explorer/tx/1?full=1"},
      {"OPTIONS", "/v1/bridge/explorer/a/b/c", "", "OPTIONS /explorer/a/b/c"},
  };
  for (const Case& c : cases) {
    testkit::HttpAnswer r = testkit::HttpRequest(front_->port(), c.method, c.path, {}, c.body);
    ASSERT_EQ(r.status, 200) << c.method << " " << c.path << "\n" << r.raw;
    Echo got = ParseEcho(r.body);
    EXPECT_EQ(got.request_line, c.line);
    EXPECT_EQ(got.body, c.body) << c.method;
  }
}

// The backend sets these hop-by-hop fields on its answer, so their absence at the client shows
// that the proxy removed them.
TEST_F(ProxyTest, PassesTheAnswerBackWithoutHopByHopFields) {
  testkit::HttpAnswer a = testkit::HttpRequest(front_->port(), "GET", "/v1/bridge/explorer/hop");
  EXPECT_EQ(a.status, 207) << a.raw;
  EXPECT_EQ(a.body, "hop");
  EXPECT_EQ(a.headers["x-kept"], "yes");
  EXPECT_EQ(a.headers["content-type"], "text/plain");
  for (const char* gone : {"keep-alive", "proxy-authenticate", "upgrade", "trailer"}) {
    EXPECT_EQ(a.headers.count(gone), 0u) << gone;
  }
}

// The proxied routes share the backend's bound: while a request waits on the backend and the
// bound is full, every proxied route answers 503 "busy" at once.
TEST_F(ProxyTest, BackendBoundRefusesAtOnceWhenFull) {
  // The fixture's front has no bound, so this test starts a second front on the same backend with
  // room for one request.
  auto group = upstreamGroup(1, "the legacy backend");
  Served bounded([&](mivo::App& app) {
    RegisterLegacyProxyRoutes(app, NewLegacyProxy("http://" + backend_.Origin()), group);
  });
  ASSERT_TRUE(bounded.ok());
  std::promise<void> first_piece;
  // Stream does not return until the answer has ended, so the request that holds the slot needs
  // its own thread.
  std::thread waiting([&] {
    httpc::Client client;
    bool seen = false;
    httpc::StreamHandler h;
    h.on_headers = [](int, const httpc::Headers&) { return core::Error(); };
    h.on_body = [&](std::string_view) {
      // The answer arrives in many pieces, and setting a promise twice throws, so the flag lets
      // the first piece alone signal.
      if (!std::exchange(seen, true)) first_piece.set_value();
      return core::Error();
    };
    httpc::Request req;
    req.url = "http://" + bounded.Origin() + "/v1/bridge/explorer/big";
    EXPECT_FALSE(client.Stream(core::Context::Background(), req, h));
  });
  // The backend holds the rest of that answer until the gate opens: the slot is taken.
  ASSERT_EQ(first_piece.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The slot is held by an explorer request, and the other two routes are refused as well, which
  // shows that the bound is shared.
  for (std::string path : {"/v1/bridge/rate", "/v1/bridge/settings", "/v1/bridge/explorer/x"}) {
    testkit::HttpAnswer a = testkit::HttpRequest(bounded.port(), "GET", path);
    EXPECT_EQ(a.status, 503) << path << ": " << a.body;
    EXPECT_EQ(a.headers["retry-after"], "1") << path;
    EXPECT_NE(a.body.find(R"("error":"busy")"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("legacy backend"), std::string::npos) << a.body;
  }
  // The gate must open before the join: the thread ends when its answer does, and the backend
  // holds that answer back.
  gate_.Open();
  waiting.join();
  // With the long answer finished there is room again, and the backend's answer comes through.
  EXPECT_EQ(testkit::HttpRequest(bounded.port(), "GET", "/v1/bridge/settings").status, 200);
}

// The backend waits after its first 64 KiB and the client opens the gate on receiving a first
// piece. A proxy that collected the whole answer before passing it on would leave both waiting
// until the gate's timeout, which sets timed_out.
TEST_F(ProxyTest, StreamsALargeAnswerAsItArrives) {
  httpc::Client client;
  std::string body;
  int status = 0;
  std::string content_type;
  httpc::StreamHandler h;
  h.on_headers = [&](int s, const httpc::Headers& hs) {
    status = s;
    content_type = std::string(hs.GetOr("Content-Type"));
    return core::Error();
  };
  h.on_body = [&](std::string_view chunk) {
    // The backend holds the rest of its answer until this first piece got through the proxy.
    if (body.empty()) gate_.Open();
    body.append(chunk);
    return core::Error();
  };
  httpc::Request req;
  req.url = "http://" + front_->Origin() + "/v1/bridge/explorer/big";
  ASSERT_FALSE(client.Stream(core::Context::Background(), req, h));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(content_type, "application/octet-stream");
  EXPECT_FALSE(gate_.timed_out) << "the proxy held the answer back";
  EXPECT_EQ(body.size(), kBig);
  // Comparing inside EXPECT_TRUE keeps two strings of 4 MiB out of the message when the test
  // fails.
  EXPECT_TRUE(body == Pattern(kBig));

  // An answer with a declared length keeps it.
  testkit::HttpAnswer sized =
      testkit::HttpRequest(front_->port(), "GET", "/v1/bridge/explorer/sized");
  EXPECT_EQ(sized.status, 200);
  // Content-Length is not a hop-by-hop field, so CopyAnswerHeaders passes it through.
  EXPECT_EQ(sized.headers["content-length"], std::to_string(kBig));
  EXPECT_TRUE(sized.body == Pattern(kBig));
}

// Status and length went out with the head, before the backend broke off, so the answer remains a
// 200 that promises 1000 bytes. The shorter body is how the client notices the cut; the test
// leaves open how many of the ten bytes get through.
TEST_F(ProxyTest, AnAnswerCutByTheBackendIsCutForTheClient) {
  testkit::HttpAnswer a = testkit::HttpRequest(front_->port(), "GET", "/v1/bridge/explorer/cut");
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.headers["content-length"], "1000");
  EXPECT_LT(a.body.size(), 1000u);
}

TEST_F(ProxyTest, AStoppedBackendMakesTheRoutes502WithAnEmptyBody) {
  // The front keeps the URL of a port where the backend no longer listens, so Stream fails before
  // a head arrives.
  backend_.Stop();
  for (std::string path : {"/v1/bridge/rate", "/v1/bridge/settings", "/v1/bridge/explorer/x"}) {
    testkit::HttpAnswer a = testkit::HttpRequest(front_->port(), "GET", path);
    EXPECT_EQ(a.status, 502) << path << "\n" << a.raw;
    EXPECT_EQ(a.body, "") << path;
    // The empty body is declared as such, so the client receives a complete 502 and not a cut one.
    EXPECT_EQ(a.headers["content-length"], "0") << path;
  }
}

// A backend that accepts a connection and closes it without answering.
class SilentBackend {
 public:
  SilentBackend() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The zeroed address leaves the port at 0, which asks the system to choose one; getsockname
    // reads the chosen port back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The calls depend on each other in this order, and the first failure skips the rest. port_
    // then stays 0, which the test checks for.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      // Serves a single connection, after which the thread ends.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Reading before closing lets the proxy's request arrive first, so the failure falls in the
      // wait for the answer and not in connecting.
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      ::close(c);
    });
  }
  ~SilentBackend() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes a pending accept on Linux, so the join also returns when no client
    // ever connected. Closing the descriptor waits until the thread is done with it.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(LegacyProxy, ABackendClosingBeforeAnsweringMakes502) {
  SilentBackend silent;
  ASSERT_NE(silent.port(), 0);
  Served front([&](mivo::App& app) {
    // This header is set before the proxy's handler runs, so it is in the copy that Serve restores
    // for its 502.
    app.Use([](mivo::Ctx& c) {
      c.SetHeader("X-Request-Id", "kept");
      return c.Next();
    });
    RegisterLegacyProxyRoutes(app,
                              NewLegacyProxy("http://127.0.0.1:" + std::to_string(silent.port())));
  });
  ASSERT_TRUE(front.ok());
  testkit::HttpAnswer a = testkit::HttpRequest(front.port(), "POST", "/v1/bridge/rate", {}, "x");
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.headers["x-request-id"], "kept");
}

// The refusal happens in BackendRequest, before Stream is called, so the test needs no backend
// behind the configured port.
TEST(LegacyProxy, ARefusedTargetIsAnswered400) {
  Served front(
      [](mivo::App& app) { RegisterLegacyProxyRoutes(app, NewLegacyProxy("http://127.0.0.1:1")); });
  ASSERT_TRUE(front.ok());
  std::string raw = testkit::SendRaw(
      front.port(), "GET /v1/bridge/explorer/a#b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  testkit::HttpAnswer a = testkit::ParseAnswer(raw);
  EXPECT_EQ(a.status, 400) << raw;
  EXPECT_NE(a.body.find(R"("error":"bad_request")"), std::string::npos) << raw;
}

// The third target contains "%2f" and is refused by the separator scan; the first two are refused
// because they resolve to "/v1/admin/keys".
TEST_F(ProxyTest, DotSegmentsCannotClimbOutOfTheProxiedRoutes) {
  // Sent as is: the route matches "explorer/*", and only the resolved path decides.
  for (std::string target :
       {"/v1/bridge/explorer/../../admin/keys", "/v1/bridge/explorer/%2e%2e/%2e%2e/admin/keys",
        "/v1/bridge/explorer/..%2f..%2fadmin/keys"}) {
    std::string raw = testkit::SendRaw(
        front_->port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    testkit::HttpAnswer a = testkit::ParseAnswer(raw);
    EXPECT_EQ(a.status, 400) << target << "\n" << raw;
    EXPECT_NE(a.body.find(R"("error":"bad_request")"), std::string::npos) << raw;
    // Without the backend's marker header, the 400 is the proxy's own answer and not one passed
    // on.
    EXPECT_EQ(a.headers.count("x-backend"), 0u) << target;
  }
  std::string raw = testkit::SendRaw(front_->port(),
                                     "GET /v1/bridge/explorer/a/../tx/%2e/1?q=.. HTTP/1.1\r\nHost: "
                                     "x\r\nConnection: close\r\n\r\n",
                                     10000, /*half_close=*/false);
  testkit::HttpAnswer a = testkit::ParseAnswer(raw);
  ASSERT_EQ(a.status, 200) << raw;
  // "a/.." and "%2e" are gone from the path, while the dots in the query are untouched.
  EXPECT_EQ(ParseEcho(a.body).request_line, "GET /explorer/tx/1?q=..");
}

// The three URLs leave the proxy null in different ways: the empty one returns before parsing,
// "not a url" fails on its spaces, and "backend:8080" has no "://". The routes are registered in
// each case and give the same answer whatever the method.
TEST(LegacyProxy, WithoutABackendTheRoutesAnswer503) {
  for (std::string url : {"", "not a url", "backend:8080"}) {
    Served front([&](mivo::App& app) { RegisterLegacyProxyRoutes(app, NewLegacyProxy(url)); });
    ASSERT_TRUE(front.ok());
    struct Case {
      std::string method, path;
    } cases[] = {{"GET", "/v1/bridge/rate"},
                 {"POST", "/v1/bridge/settings"},
                 {"DELETE", "/v1/bridge/explorer/tx/1"}};
    for (const Case& c : cases) {
      testkit::HttpAnswer a = testkit::HttpRequest(front.port(), c.method, c.path);
      EXPECT_EQ(a.status, 503) << url << " " << c.method << " " << c.path;
      EXPECT_EQ(a.body, UnavailableBody()) << url << " " << c.path;
      EXPECT_EQ(a.headers["content-type"], "application/json; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace bridge
