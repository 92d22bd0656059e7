/*
 * Passes errors straight to errorHandler and compares the status and the exact JSON text left in
 * the context's response. One table covers plain, HTTP, framework and wrapped errors; a second
 * test checks that an HTTPError keeps its text and status once inside a core::Error.
 */
#include "mivo/errors.h"

#include <gtest/gtest.h>

#include "mivo/request_ctx.h"

namespace mivo {
namespace {

struct Answer {
  int status;
  std::string body;
};

// Checks what all cases share here. EXPECT rather than ASSERT lets the status and body still be
// compared after a failure.
Answer Handle(const core::Error& err) {
  RequestCtx c(nullptr, Request{});
  EXPECT_FALSE(errorHandler(c, err));
  EXPECT_EQ(c.Res().headers.Get("Content-Type"), "application/json; charset=utf-8");
  return {c.Res().status, c.Res().body};
}

TEST(ErrorHandler, Cases) {
  struct Case {
    core::Error err;
    int status;
    std::string body;
  };
  // Wrapping a plain error keeps it a 500 with the prefix in its text, whereas a wrapped HTTPError
  // answers with its own Msg, so "outer: " is absent from the 409 body.
  const core::Error sentinel = core::New("store: not found");
  const Case cases[] = {
      {core::New("boom"), 500, R"({"status":500,"error":"boom"})"},
      {NewHTTPError(0, "zero"), 500, R"({"status":500,"error":"zero"})"},
      {NewHTTPError(404, "no swap", "swap_not_found"), 404,
       R"({"status":404,"code":"swap_not_found","error":"no swap"})"},
      {core::Wrap(NewHTTPError(409, "taken"), "outer: "), 409, R"({"status":409,"error":"taken"})"},
      {NewFrameworkError(413), 413, R"({"status":413,"error":"Request Entity Too Large"})"},
      {NewFrameworkError(404, "Cannot GET /x"), 404, R"({"status":404,"error":"Cannot GET /x"})"},
      {core::Wrap(sentinel, "load: "), 500, R"({"status":500,"error":"load: store: not found"})"},
      {NewHTTPError(400, "a <b> & c"), 400, R"({"status":400,"error":"a \u003cb\u003e \u0026 c"})"},
  };
  for (const auto& c : cases) {
    Answer a = Handle(c.err);
    EXPECT_EQ(a.status, c.status) << c.err.Message();
    EXPECT_EQ(a.body, c.body) << c.err.Message();
  }
}

TEST(HTTPError, TextIsMsg) {
  core::Error e = NewHTTPError(418, "short and stout");
  EXPECT_EQ(e.Message(), "short and stout");
  ASSERT_NE(e.As<HTTPError>(), nullptr);
  EXPECT_EQ(e.As<HTTPError>()->Status, 418);
}

}  // namespace
}  // namespace mivo
