// The request's cancellation context: made on demand, cancelled when the client goes away, when
// the shutdown gives up on the request and when the request is done; never by a pipelined next
// request.
#include "mivo/request_cancel.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "mivo/app.h"
#include "testing/served_app.h"

namespace mivo {
namespace {

using testing::Gate;
using testing::kGuard;
using testing::RawClient;
using testing::RequestText;
using testing::ServedApp;

TEST(RequestCancel, MadeOnDemandAndResetPerRequest) {
  RequestCancel rc;
  core::Context first = rc.Context();
  EXPECT_FALSE(first.Err());
  EXPECT_FALSE(rc.Context().Err());
  bool called = false;
  first.OnCancel([&] { called = true; });
  rc.Cancel();
  rc.Cancel();  // idempotent
  EXPECT_TRUE(called);
  EXPECT_EQ(first.Err(), core::Canceled);
  EXPECT_EQ(rc.Context().Err(), core::Canceled);  // the same context

  rc.Reset();
  core::Context second = rc.Context();
  EXPECT_FALSE(second.Err()) << "the next request starts live";
  EXPECT_EQ(first.Err(), core::Canceled) << "the previous request's context stays ended";

  rc.Reset();
  rc.Cancel();  // before anybody asked: the context is made cancelled
  EXPECT_EQ(rc.Context().Err(), core::Canceled);
  EXPECT_FALSE(second.Err()) << "a later request's cancel does not reach an earlier context";
}

// A route that waits on its context (bounded by the guard) and reports how the wait ended.
Handler WaitOnContext(std::promise<void>* entered, std::promise<core::Error>* woke) {
  return [entered, woke](Ctx& c) {
    core::Context ctx = c.Context();
    entered->set_value();
    core::Error err = ctx.WaitFor(kGuard);
    woke->set_value(err);
    return c.String(200, "woke");
  };
}

TEST(RequestContext, CancelledWhenTheClientGoesAway) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    enum { kClose, kReset, kHalfClose } how;
  };
  const Case cases[] = {
      {"keep-alive, close", {}, Case::kClose},
      {"keep-alive, reset", {}, Case::kReset},
      {"keep-alive, half-close", {}, Case::kHalfClose},
      {"Connection: close, close", {"Connection: close"}, Case::kClose},
      {"Connection: close, reset", {"Connection: close"}, Case::kReset},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<void> entered;
    std::promise<core::Error> woke;
    ServedApp s([&](App& app) { app.Get("/wait", WaitOnContext(&entered, &woke)); });
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(RequestText("GET", "/wait", tc.headers)));
    entered.get_future().wait();
    if (tc.how == Case::kHalfClose) {
      c.ShutdownWrite();
    } else {
      c.Close(tc.how == Case::kReset);
    }
    std::future<core::Error> f = woke.get_future();
    ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready);
    core::Error err = f.get();
    EXPECT_EQ(err, core::Canceled) << (err ? err.Message() : "not cancelled");
    EXPECT_EQ(err.Message(), "context canceled");
    if (tc.how == Case::kHalfClose) {
      auto r = c.Read();  // a half-closed client still gets the answer
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "woke");
    }
  }
}

// A next request that arrives while the first is handled (and one sent along with it) ends the
// readiness wait without cancelling anything; each request gets a live context of its own, which
// ends when that request is done.
TEST(RequestContext, PipelinedRequestDoesNotCancelTheFirst) {
  for (bool together : {false, true}) {
    SCOPED_TRACE(together ? "sent together" : "sent while the first runs");
    Gate release;
    std::promise<void> entered;
    std::promise<core::Context> first_ctx;
    std::promise<core::Error> first_err;
    std::promise<core::Error> second_err;
    Config cfg;
    cfg.IOThreads = 1;  // the marker request below is served by the loop that reads `c`
    ServedApp s(
        [&](App& app) {
          app.Get("/first", [&](Ctx& c) {
            entered.set_value();
            release.Wait();
            first_err.set_value(c.Context().Err());
            first_ctx.set_value(c.Context());
            return c.String(200, "first");
          });
          app.Get("/second", [&](Ctx& c) {
            second_err.set_value(c.Context().Err());
            return c.String(200, "second");
          });
          app.Get("/marker", [](Ctx& c) { return c.String(200, "marker"); });
        },
        cfg);
    RawClient c(s.port());
    if (together) {
      ASSERT_TRUE(c.Send(RequestText("GET", "/first") + RequestText("GET", "/second")));
      entered.get_future().wait();
    } else {
      ASSERT_TRUE(c.Send(RequestText("GET", "/first")));
      entered.get_future().wait();
      ASSERT_TRUE(c.Send(RequestText("GET", "/second")));
      // The bytes were queued at `c`'s server socket before the marker's connection was made;
      // the one loop has read them by the time it has served a whole request on that
      // connection.
      auto m = testing::Do(s.port(), "GET", "/marker");
      ASSERT_TRUE(m);
    }
    release.Open();
    auto r1 = c.Read();
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->body, "first");
    auto r2 = c.Read();
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->body, "second");
    core::Error e1 = first_err.get_future().get();
    core::Error e2 = second_err.get_future().get();
    EXPECT_FALSE(e1) << e1.Message();
    EXPECT_FALSE(e2) << e2.Message();
    // Done: the first request's context has ended.
    EXPECT_EQ(first_ctx.get_future().get().Err(), core::Canceled);
  }
}

TEST(RequestContext, ShutdownCancelsABlockedHandlerAtItsDeadline) {
  std::promise<void> entered;
  std::promise<core::Error> woke;
  ServedApp s([&](App& app) { app.Get("/wait", WaitOnContext(&entered, &woke)); });
  RawClient c(s.port());
  ASSERT_TRUE(c.Send(RequestText("GET", "/wait")));
  entered.get_future().wait();
  core::Error err = s.Shutdown(std::chrono::milliseconds(50));
  EXPECT_TRUE(err.Is(core::DeadlineExceeded)) << err.Message();
  std::future<core::Error> f = woke.get_future();
  ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(f.get(), core::Canceled);
  EXPECT_TRUE(c.WaitClosed());
}

// An App destroyed with a handler blocked on its context: the handler wakes, so the destructor
// (which waits for running handlers) returns.
TEST(RequestContext, DestroyingTheAppCancelsABlockedHandler) {
  std::promise<void> entered;
  std::promise<core::Error> woke;
  Config cfg;
  cfg.DisableStartupMessage = true;
  cfg.Logger = logging::NewWithWriter(std::make_shared<logging::CaptureWriter>());
  auto app = New(cfg);
  app->Get("/wait", WaitOnContext(&entered, &woke));
  ASSERT_FALSE(app->Open("127.0.0.1:0"));
  RawClient c(app->Port());
  ASSERT_TRUE(c.Send(RequestText("GET", "/wait")));
  entered.get_future().wait();
  app.reset();
  std::future<core::Error> f = woke.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(f.get(), core::Canceled);
}

// A request whose client stays: the context is live for the whole handler (also while it
// streams), every call returns the same one, and it has ended once the request is done.
TEST(RequestContext, LiveWhileTheRequestRunsAndEndedAfter) {
  for (std::string target : {"/buffered", "/streamed"}) {
    SCOPED_TRACE(target);
    std::promise<core::Context> kept;
    std::promise<core::Error> during;
    std::promise<void> later_call_cancelled;
    ServedApp s([&](App& app) {
      app.Get("/buffered", [&](Ctx& c) {
        kept.set_value(c.Context());
        during.set_value(c.Context().Err());
        c.Context().OnCancel([&] { later_call_cancelled.set_value(); });
        return c.String(200, "ok");
      });
      app.Get("/streamed", [&](Ctx& c) -> core::Error {
        RequestCtx& rc = c.Underlying();
        kept.set_value(c.Context());
        if (core::Error err = rc.Write("a")) return err;
        if (core::Error err = rc.Flush()) return err;
        during.set_value(c.Context().Err());
        c.Context().OnCancel([&] { later_call_cancelled.set_value(); });
        return rc.Write("b");
      });
    });
    auto r = testing::Do(s.port(), "GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    core::Error err = during.get_future().get();
    EXPECT_FALSE(err) << err.Message();
    // The context taken first is the one a later call registered on: it ended with the request.
    EXPECT_EQ(kept.get_future().get().Err(), core::Canceled);
    EXPECT_EQ(later_call_cancelled.get_future().wait_for(std::chrono::seconds(0)),
              std::future_status::ready);
  }
}

}  // namespace
}  // namespace mivo
