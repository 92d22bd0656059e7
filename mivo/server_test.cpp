// The server over real loopback sockets: routing, limits, malformed input, timeouts,
// concurrency and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "mivo/adaptor.h"
#include "mivo/app.h"
#include "testing/served_app.h"

namespace mivo {
namespace {

using testing::Do;
using testing::Gate;
using testing::RawClient;
using testing::RequestText;
using testing::ServedApp;

// The lambda holds its own copy of the string, so the handler stays usable after the argument is
// gone. The answer is always status 200.
Handler Text(std::string text) {
  return [text](Ctx& c) { return c.String(200, text); };
}

// Every row goes out on its own connection through Do and passes two middlewares before the router
// picks a handler. The order of registration matters twice: for the value of X-Order, and for
// /first, where the earlier route must pass control to the later one.
TEST(Server, RoutingThroughHTTP) {
  ServedApp s([](App& app) {
    app.Use([](Ctx& c) {
      c.SetHeader("X-Order", "mw1");
      return c.Next();
    });
    // Extends the value left by the first middleware instead of replacing it, so "mw1,mw2" can
    // only come out if this one runs second.
    app.Use([](Ctx& c) {
      c.SetHeader("X-Order", std::string(c.Underlying().Res().headers.Get("X-Order")) + ",mw2");
      return c.Next();
    });
    app.Get("/health", Text("health"));
    app.Get("/v1/bridge/swaps/:id", [](Ctx& c) {
      return c.String(200, "swap=" + std::string(c.Params("id")) + " q=" + c.Query("q"));
    });
    app.Method("POST", "/v1/bridge/swaps", Text("created"));
    app.Get("/first", [](Ctx& c) { return c.Next(); });  // passes on to the next match
    app.Get("/first", Text("second"));
    // The part matched by the star is read back without its leading slash:
    // /v1/bridge/explorer/tx/9 gives "tx/9". The method is echoed because this route takes PATCH
    // as well as GET.
    app.All("/v1/bridge/explorer/*", [](Ctx& c) {
      return c.String(200, std::string(c.Method()) + " rest=" + std::string(c.Params("*")));
    });
  });
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // Paths match without regard to case or a trailing slash, yet a parameter keeps its case
  // ("Ab1"), and %20 in the query is decoded to a space. The last two rows separate an unknown
  // path (404) from a known one with the wrong method (405): /v1/bridge/swaps is registered for
  // POST alone.
  const Case cases[] = {
      {"GET", "/health", 200, "health"},
      {"GET", "/HEALTH", 200, "health"},
      {"GET", "/health/", 200, "health"},
      {"GET", "http://bridge.example/health", 200, "health"},  // absolute form
      {"GET", "/v1/bridge/swaps/Ab1?q=a%20b", 200, "swap=Ab1 q=a b"},
      {"POST", "/v1/bridge/swaps", 200, "created"},
      {"GET", "/first", 200, "second"},
      {"PATCH", "/v1/bridge/explorer/tx/9", 200, "PATCH rest=tx/9"},
      {"GET", "/nope", 404, R"({"status":404,"error":"Cannot GET /nope"})"},
      {"DELETE", "/v1/bridge/swaps", 405, R"({"status":405,"error":"Method Not Allowed"})"},
  };
  for (const auto& c : cases) {
    auto r = Do(s.port(), c.method, c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
    // Checked on the 404 and 405 rows too, so the middlewares have to run even when no route takes
    // the request.
    EXPECT_EQ(r->Header("X-Order"), "mw1,mw2") << c.target;
  }
  // HEAD is answered by the GET route. Its Content-Length is the 6 bytes of "health", although no
  // body follows.
  auto head = Do(s.port(), "HEAD", "/health");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "6");
}

TEST(Server, ServerHeaderOnEveryAnswer) {
  // An empty setting yields the default name, another text is sent as it stands, and "-" turns the
  // header off, which is why its wanted value is empty.
  for (auto [configured, want] :
       {std::pair<std::string, std::string>{"", "mivo"}, {"orvo", "orvo"}, {"-", ""}}) {
    Config cfg;
    cfg.ServerHeader = configured;
    ServedApp s([](App& app) { app.Get("/", Text("x")); }, cfg);
    for (std::string_view target : {"/", "/missing"}) {
      auto r = Do(s.port(), "GET", target);
      ASSERT_TRUE(r);
      // Header returns an empty string both for a missing header and for an empty one, so presence
      // has to be tested separately for the "-" case.
      EXPECT_EQ(r->HasHeader("Server"), !want.empty()) << configured;
      EXPECT_EQ(r->Header("Server"), want) << configured;
    }
    // This input fails in the parser and never gets to a route, so the error path must apply the
    // same header setting. Do can only build well-formed request lines, hence the raw client.
    RawClient bad(s.port());
    ASSERT_TRUE(bad.Send("NOT HTTP\r\n\r\n"));
    auto r = bad.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Server"), want);
  }
}

TEST(Server, KeepAliveAnswersPipelinedRequestsInOrder) {
  ServedApp s([](App& app) {
    app.Get("/echo/:n", [](Ctx& c) { return c.String(200, std::string(c.Params("n"))); });
  });
  RawClient c(s.port());
  std::string batch;
  // All twenty requests are joined into one send. HTTP/1.1 answers carry no request id, so the
  // number echoed in each body is what proves the order.
  for (int i = 0; i < 20; ++i) batch += RequestText("GET", "/echo/" + std::to_string(i));
  ASSERT_TRUE(c.Send(batch));
  for (int i = 0; i < 20; ++i) {
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, std::to_string(i));
  }
  // The connection stays usable.
  ASSERT_TRUE(c.Send(RequestText("GET", "/echo/last")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "last");
}

TEST(Server, BodyLimit) {
  // Counts the uploads that get as far as the handler; the last check of the test relies on it.
  std::atomic<int> reached{0};
  ServedApp s([&](App& app) {
    app.Method("POST", "/upload", [&](Ctx& c) {
      reached++;
      return c.String(200, std::to_string(c.Body().size()));
    });
  });
  const std::string too_large = R"({"status":413,"error":"Request Entity Too Large"})";
  // 4 * 1024 * 1024 = 4194304 bytes, the limit that applies when the Config is left at its
  // defaults, as it is here.
  const size_t limit = 4 * 1024 * 1024;

  // Exactly the limit passes.
  auto ok = Do(s.port(), "POST", "/upload", {}, std::string(limit, 'a'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, std::to_string(limit));

  // Refused from Content-Length alone, before any body byte is sent.
  RawClient c(s.port());
  ASSERT_TRUE(
      c.Send(RequestText("POST", "/upload", {"Content-Length: " + std::to_string(limit + 1)})));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, too_large);
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
  // The connection cannot be reused after the refusal: the declared body was never read, so later
  // bytes could not be told apart from it.
  EXPECT_TRUE(c.WaitClosed());

  // The whole 4 MiB + 1 body sent.
  auto full = Do(s.port(), "POST", "/upload", {}, std::string(limit + 1, 'a'));
  // Do gives no answer if its send fails, so the client must be able to push out the whole body
  // before it starts to read the 413.
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 413);
  EXPECT_EQ(full->body, too_large);

  // A chunked body that grows past the limit.
  RawClient chunked(s.port());
  std::string req = RequestText("POST", "/upload", {"Transfer-Encoding: chunked"});
  const std::string piece(1024 * 1024, 'b');
  // Chunk sizes are hexadecimal: 100000 is 1048576, the length of piece. Four chunks come to
  // exactly the limit, and the one-byte chunk after them goes over it. No Content-Length gives the
  // size away beforehand.
  for (int i = 0; i < 4; ++i) req += "100000\r\n" + piece + "\r\n";
  req += "1\r\nx\r\n0\r\n\r\n";
  ASSERT_TRUE(chunked.Send(req));
  r = chunked.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, too_large);
  // Only the upload of exactly the limit ran the handler; the three larger ones were refused
  // before it.
  EXPECT_EQ(reached.load(), 1);
}

TEST(Server, MalformedRequestsAreAnswered400AndTheServerKeepsServing) {
  ServedApp s([](App& app) { app.Get("/ok", Text("ok")); });
  // One defect each: no valid request line, a header line without a colon, two lengths that
  // contradict each other, a chunk size that is not hexadecimal, an unknown protocol version, and
  // a target without a leading slash.
  const std::string bad_inputs[] = {
      "GARBAGE\r\n\r\n",
      "GET /ok HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
      "GET /ok HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
      "POST /ok HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /ok HTTP/9.9\r\n\r\n",
      "GET ok HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const auto& in : bad_inputs) {
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(in));
    auto r = c.Read();
    ASSERT_TRUE(r) << in;
    // Both codes are accepted because the unknown version may be answered with 505 instead of 400.
    EXPECT_TRUE(r->status == 400 || r->status == 505) << in << " -> " << r->status;
    // After broken input the server cannot know where a next request would begin, so it has to
    // announce the close and then carry it out.
    EXPECT_EQ(r->Header("Connection"), "close") << in;
    EXPECT_TRUE(c.WaitClosed()) << in;
  }
  auto r = Do(s.port(), "GET", "/ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST(Server, HeaderOverLimitIs431) {
  ServedApp s([](App& app) { app.Get("/", Text("x")); });
  RawClient c(s.port());
  // The value alone is 20480 bytes, more than the header limit of the default Config.
  ASSERT_TRUE(c.Send(RequestText("GET", "/", {"X-Big: " + std::string(20 * 1024, 'a')})));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->body, R"({"status":431,"error":"Request Header Fields Too Large"})");
}

TEST(Server, SlowHeaderIsCutOffAtTheHeaderDeadline) {
  Config cfg;
  cfg.ReadHeaderTimeout = std::chrono::milliseconds(200);
  ServedApp s([](App& app) { app.Get("/", Text("x")); }, cfg);
  RawClient slow(s.port());
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: x\r\n"));  // never finishes the header
  // Keeps trickling bytes: only the deadline from the first byte can end this connection.
  std::atomic<bool> stop{false};
  // The loop ends when a send fails on the closed connection or when stop is set. This thread only
  // writes to the socket while WaitClosed only reads from it, so they share nothing but the
  // descriptor.
  std::thread trickle([&] {
    while (!stop && slow.Send("X")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  EXPECT_TRUE(slow.WaitClosed());
  // Set before the join, so the thread ends even if WaitClosed gave up and the connection is still
  // open.
  stop = true;
  trickle.join();
  auto r = Do(s.port(), "GET", "/");  // others are still served
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Server, IdleKeepAliveConnectionIsClosed) {
  Config cfg;
  cfg.IdleTimeout = std::chrono::milliseconds(100);
  ServedApp s([](App& app) { app.Get("/", Text("x")); }, cfg);
  RawClient c(s.port());
  ASSERT_TRUE(c.Send(RequestText("GET", "/")));
  // The answer is read first, so the connection is then between two requests and the idle timeout
  // is the one that applies.
  ASSERT_TRUE(c.Read());
  EXPECT_TRUE(c.WaitClosed());
}

TEST(Server, SlowHandlerDoesNotDelayOthers) {
  // The gate and the promise are declared before the server and so destroyed after it. The handler
  // refers to both, and it must not outlive them.
  Gate release;
  std::promise<void> entered;
  ServedApp s([&](App& app) {
    app.Get("/slow", [&](Ctx& c) {
      // A promise can be set only once, so this route may be requested a single time per test; a
      // second call would throw.
      entered.set_value();
      release.Wait();
      return c.String(200, "slow");
    });
    app.Get("/fast", Text("fast"));
  });
  // The explicit launch policy matters: a deferred call would not start before slow.get(), and the
  // wait for entered below would never end.
  std::future<std::optional<testing::ClientResponse>> slow =
      std::async(std::launch::async, [&] { return Do(s.port(), "GET", "/slow"); });
  entered.get_future().wait();
  // The slow handler holds a worker; many fast requests still complete while it waits.
  for (int i = 0; i < 50; ++i) {
    auto r = Do(s.port(), "GET", "/fast");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fast");
  }
  release.Open();
  auto r = slow.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
}

TEST(Server, ManyBlockedHandlersDoNotStarveNewRequests) {
  Gate release;
  std::atomic<int> inside{0};
  ServedApp s([&](App& app) {
    app.Get("/park", [&](Ctx& c) {
      inside++;
      release.Wait();
      return c.String(200, "parked");
    });
    app.Get("/fast", Text("fast"));
  });
  constexpr int kParked = 40;
  // Keeps the forty connections open side by side; each holds one handler blocked at the gate
  // until release.Open().
  std::vector<std::unique_ptr<RawClient>> parked;
  for (int i = 0; i < kParked; ++i) {
    parked.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(parked.back()->Send(RequestText("GET", "/park")));
  }
  auto r = Do(s.port(), "GET", "/fast");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fast");
  release.Open();
  for (auto& c : parked) {
    auto p = c->Read();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->body, "parked");
  }
  // Forty answers and a count of forty together show that each parked request ran its handler
  // exactly once.
  EXPECT_EQ(inside.load(), kParked);
}

TEST(Server, GracefulShutdownLetsTheRequestInFlightFinish) {
  Gate release;
  std::promise<void> entered;
  ServedApp s([&](App& app) {
    app.Get("/slow", [&](Ctx& c) {
      entered.set_value();
      release.Wait();
      return c.String(200, "done");
    });
    app.Get("/", Text("x"));
  });
  RawClient idle(s.port());
  ASSERT_TRUE(idle.Send(RequestText("GET", "/")));
  // Once its answer has been read, this connection is idle, while the busy one below has a handler
  // running.
  ASSERT_TRUE(idle.Read());
  RawClient busy(s.port());
  ASSERT_TRUE(busy.Send(RequestText("GET", "/slow")));
  entered.get_future().wait();

  // Shutdown blocks until the running request is done, and that request waits for the gate opened
  // below. Calling it on this thread would stall the test until a timeout.
  std::future<core::Error> shut = std::async(std::launch::async, [&] { return s.Shutdown(); });
  EXPECT_TRUE(idle.WaitClosed());  // idle keep-alive connections close at once
  release.Open();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  // The shutdown began before the handler returned, so this answer is framed as the last one on
  // its connection.
  EXPECT_EQ(r->Header("Connection"), "close");
  // An empty Error converts to false, so this means the shutdown ended within its time limit.
  EXPECT_FALSE(shut.get());
  EXPECT_FALSE(RawClient(s.port()).connected());  // no longer accepting
}

TEST(Server, ShutdownGivesUpAtTheDeadline) {
  Gate release;
  std::promise<void> entered;
  ServedApp s([&](App& app) {
    app.Get("/stuck", [&](Ctx& c) {
      entered.set_value();
      release.Wait();
      return c.String(200, "late");
    });
  });
  RawClient busy(s.port());
  ASSERT_TRUE(busy.Send(RequestText("GET", "/stuck")));
  entered.get_future().wait();
  // The handler is still blocked when the 50 ms run out. ServedApp::Shutdown also joins the
  // serving thread, so Serve has to return without waiting for that handler.
  core::Error err = s.Shutdown(std::chrono::milliseconds(50));
  EXPECT_TRUE(err.Is(core::DeadlineExceeded)) << err.Message();
  EXPECT_TRUE(busy.WaitClosed());
  release.Open();  // the handler returns later; its answer goes nowhere
}

TEST(Server, StreamedAnswer) {
  ServedApp s([](App& app) {
    app.Get("/stream", [](Ctx& c) -> core::Error {
      RequestCtx& rc = c.Underlying();
      rc.SetHeader("Content-Type", "text/plain");
      if (core::Error err = rc.Write("first,")) return err;
      // Flushing here sends the head before the total length is known, which leaves chunked
      // framing as the way to mark the end of the body.
      if (core::Error err = rc.Flush()) return err;
      for (int i = 0; i < 3; ++i) {
        if (core::Error err = rc.Write("part" + std::to_string(i) + ",")) return err;
      }
      return {};
    });
    app.Get("/after", Text("after"));
  });
  RawClient c(s.port());
  // The second request is pipelined behind the stream. Its answer can be parsed only if the
  // chunked body before it was ended correctly.
  ASSERT_TRUE(c.Send(RequestText("GET", "/stream") + RequestText("GET", "/after")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, "first,part0,part1,part2,");
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "after");
}

// A HEAD answer written as a stream sends no body, with or without a declared length, and the
// connection stays open for the next request.
TEST(Server, StreamedAnswerToHeadKeepsTheConnection) {
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared length" : "chunked");
    ServedApp s([declared](App& app) {
      app.Get("/stream", [declared](Ctx& c) -> core::Error {
        RequestCtx& rc = c.Underlying();
        // The two writes, "first," and "second", have 6 bytes each, which makes the declared 12.
        if (declared) rc.SetHeader("Content-Length", "12");
        if (core::Error err = rc.Write("first,")) return err;
        if (core::Error err = rc.Flush()) return err;
        return rc.Write("second");
      });
      app.Get("/after", Text("after"));
    });
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(RequestText("HEAD", "/stream") + RequestText("GET", "/after")));
    // Reading stops after the head. Any body bytes sent by mistake would be taken for the start of
    // the next answer, and the check on /after would fail.
    auto r = c.Read(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // No Connection header means keep-alive in HTTP/1.1.
    EXPECT_EQ(r->Header("Connection"), "");
    if (declared) {
      EXPECT_EQ(r->Header("Content-Length"), "12");
    }
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "after");
  }
}

TEST(Server, PlainHandlerAdaptor) {
  ServedApp s([](App& app) {
    // The path, the query without its question mark and the peer address all have to arrive
    // through the adaptor. The client's port differs from run to run, so a loopback address is
    // reduced to a fixed word.
    app.All(
        "/*", Adapt([](const Request& req, ResponseWriter& w) {
          w.Header().Set("Content-Type", "text/html; charset=utf-8");
          w.WriteHeader(201);
          (void)w.Write(req.method + " " + req.path + " " + req.raw_query + " from " +
                        (req.remote_addr.starts_with("127.0.0.1:") ? "loopback" : req.remote_addr));
        }));
  });
  auto r = Do(s.port(), "POST", "/swap/123?x=1", {}, "body");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->body, "POST /swap/123 x=1 from loopback");
}

// A client that ends its sending gets the answer in flight, then the server closes at once:
// the timeouts are far beyond the test's guard, so only the end of sending can close.
TEST(Server, HalfClosedClientGetsItsAnswerThenIsClosed) {
  for (bool during_handler : {true, false}) {
    SCOPED_TRACE(during_handler ? "half-closed while the handler runs" : "half-closed after");
    Gate release;
    std::promise<void> entered;
    Config cfg;
    cfg.ReadHeaderTimeout = std::chrono::minutes(10);
    cfg.IdleTimeout = std::chrono::minutes(10);
    ServedApp s(
        [&](App& app) {
          app.Get("/slow", [&](Ctx& c) {
            entered.set_value();
            release.Wait();
            return c.String(200, "answer");
          });
        },
        cfg);
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(RequestText("GET", "/slow")));
    // Waiting for the handler to start makes the two cases distinct: the end of sending arrives
    // either while it is blocked or after its answer was read.
    entered.get_future().wait();
    if (during_handler) c.ShutdownWrite();  // the end arrives while the handler runs
    release.Open();
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "answer");
    EXPECT_EQ(r->Header("Connection"), "");  // a keep-alive answer: the end closes it
    if (!during_handler) c.ShutdownWrite();
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_FALSE(s.Shutdown());
  }
}

// A shutdown that starts while a kept-alive answer is still being written (after the answer
// was framed as kept alive, before the worker is done) closes that connection once the answer
// is out: the client holds the connection open and would otherwise keep the shutdown waiting.
TEST(Server, ShutdownDuringAKeptAliveAnswerClosesItWhenWritten) {
  // 32 << 20 is 33554432 bytes, or 32 MiB.
  const std::string big(32 << 20, 'x');  // far more than the socket buffers hold
  Config cfg;
  cfg.IOThreads = 1;  // one loop: closing the idle marker shows the shutdown's pass is done
  cfg.ReadHeaderTimeout = std::chrono::minutes(10);
  cfg.IdleTimeout = std::chrono::minutes(10);
  ServedApp s(
      [&](App& app) {
        app.Get("/big", [&](Ctx& c) { return c.String(200, big); });
        app.Get("/small", Text("small"));
      },
      cfg);
  RawClient marker(s.port());  // an idle kept-alive connection
  ASSERT_TRUE(marker.Send(RequestText("GET", "/small")));
  ASSERT_TRUE(marker.Read());

  RawClient c(s.port());
  ASSERT_TRUE(c.Send(RequestText("GET", "/big")));
  // The head has arrived: the answer is framed (kept alive) and its writer is blocked on the
  // unread body.
  ASSERT_TRUE(c.Peek(12));
  std::promise<core::Error> shut;
  // The minute is a generous limit, so the shutdown should succeed because the connection closes
  // and not because time runs out.
  std::thread shutter([&] { shut.set_value(s.Shutdown(std::chrono::minutes(1))); });
  EXPECT_TRUE(marker.WaitClosed());  // the shutdown has passed over both connections
  // Starts with the bytes that Peek left in the buffer. Draining the body is what lets the blocked
  // writer finish.
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), big.size());
  // The head was written before the shutdown began, so it could not announce the close that
  // follows.
  EXPECT_EQ(r->Header("Connection"), "");
  EXPECT_TRUE(c.WaitClosed());
  shutter.join();
  EXPECT_FALSE(shut.get_future().get());
}

TEST(Server, ExpectContinue) {
  ServedApp s([](App& app) {
    app.Method("POST", "/up", [](Ctx& c) { return c.String(200, std::string(c.Body())); });
  });
  RawClient c(s.port());
  ASSERT_TRUE(c.Send(RequestText("POST", "/up", {"Content-Length: 5", "Expect: 100-continue"})));
  // The body is sent without waiting for the interim answer, so the server must cope with both
  // orders.
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.Read();  // skips the 100 Continue
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST(App, ListenFailsWhenTheAddressIsInUse) {
  ServedApp s([](App&) {});
  Config cfg;
  cfg.DisableStartupMessage = true;
  cfg.Logger = logging::NewWithWriter(std::make_shared<logging::CaptureWriter>());
  // The conflict has to be reported with one IO thread and with several, and Listen must return it
  // instead of starting to serve.
  for (int threads : {1, 3}) {
    cfg.IOThreads = threads;
    auto other = New(cfg);
    core::Error err = other->Listen("127.0.0.1:" + std::to_string(s.port()));
    ASSERT_TRUE(err) << threads;
    EXPECT_EQ(err.Message(), "listen tcp4 127.0.0.1:" + std::to_string(s.port()) +
                                 ": bind: address already in use");
  }
  auto other = New(cfg);
  EXPECT_TRUE(other->Listen("127.0.0.1"));  // no port
}

TEST(App, LogsNewAndListening) {
  auto log = std::make_shared<logging::CaptureWriter>();
  Config cfg;
  // Because a logger is supplied, ServedApp does not install its own, and the lines end up in this
  // writer.
  cfg.Logger = logging::NewWithWriter(log, "module", "mivo");
  ServedApp s([](App&) {}, cfg);
  std::string text = log->Text();
  EXPECT_NE(text.find(R"("module":"mivo","json_variant":"internal/json")"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("message":"mivo new")"), std::string::npos) << text;
  // The logged address is the requested one, with port 0, not the port that was actually bound.
  EXPECT_NE(text.find(R"("addr":"127.0.0.1:0")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("message":"mivo listening")"), std::string::npos) << text;
}

TEST(App, ShutdownHooksRunInOrderAndTheFirstErrorIsKept) {
  std::vector<int> ran;
  // Both hooks fail on purpose: the second must still run, and the error of the first must be the
  // one that is logged.
  ServedApp s([&](App& app) {
    app.OnShutdown([&] {
      ran.push_back(1);
      return core::New("first");
    });
    app.OnShutdown([&] {
      ran.push_back(2);
      return core::New("second");
    });
  });
  EXPECT_FALSE(s.Shutdown());  // hook errors do not stop the shutdown
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_NE(s.log().Text().find(R"("err":"first")"), std::string::npos);
}

}  // namespace
}  // namespace mivo
