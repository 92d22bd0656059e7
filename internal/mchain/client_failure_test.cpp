// How the signing-service client fails: error statuses, answers that cannot be decoded (not
// JSON, cut short, huge), transport failures, deadlines and cancellation, and the secrecy of the
// bearer token on every error path and in the log.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/context.h"
#include "internal/httpc/client.h"
#include "internal/mchain/call_internal.h"
#include "internal/mchain/client.h"
#include "internal/mchain/test_fixture.h"
#include "log/capture_writer.h"
#include "log/logger.h"

namespace mchain {
namespace {

using testing::FakeServiceTest;
using testing::HoldsPartOf;
using testing::kSecretToken;

// Runs keygen or sign (on a wallet minted beforehand) and returns the error.
using Call = std::function<core::Error(const Client&, const core::Context&)>;

// Fixture for the failure cases. Each test gets a wallet minted before it programs any failure, so
// the sign cases have a wallet id to pass.
class FailureTest : public FakeServiceTest {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body. This mint is itself a call to the
    // service, so tests that count requests take their own baseline first.
    core::Result<Wallet> w = MakeClient().KeygenForDepositWithOrg({}, "BASE_MAINNET", "bridge");
    ASSERT_TRUE(w);
    wallet_ = w->Name;
  }

  // Both operations with their behaviour setter, for table-driven cases.
  struct Op {
    std::string name;
    // Sets how the fake answers this operation, leaving the setter of the other one alone. A test
    // calls it before `call`.
    std::function<void(testkit::FakeMPC&, testkit::FakeBehavior)> program;
    Call call;
  };
  // Builds the table from the current wallet_, so it is of use only once SetUp has run. The sign
  // entry holds its own copy of the id.
  std::vector<Op> Ops() const {
    return {
        {"keygen", [](testkit::FakeMPC& f, testkit::FakeBehavior b) { f.SetKeygen(b); },
         [](const Client& c, const core::Context& ctx) {
           core::Result<Wallet> r = c.KeygenForDepositWithOrg(ctx, "BASE_MAINNET", "bridge");
           // Success becomes a null error, which lets both operations share one signature; the
           // wallet itself is dropped.
           return r ? core::Error() : r.error();
         }},
        {"sign", [](testkit::FakeMPC& f, testkit::FakeBehavior b) { f.SetSign(b); },
         [w = wallet_](const Client& c, const core::Context& ctx) {
           // Goes through SignForWallet and so depends on the client's OrgID being set; an empty
           // one would fail before anything is sent.
           core::Result<SignResult> r = c.SignForWallet(ctx, w, "00");
           return r ? core::Error() : r.error();
         }},
    };
  }

  std::string wallet_;
};

// Gives a placeholder instead of a null pointer when `err` holds no MPCError, so the comparisons
// fail with readable values rather than crash. Status -1 matches none of the expected ones. The
// result may refer into `err`, so callers keep the error in a variable while they read it.
const MPCError& MPCErrorOf(const core::Error& err) {
  static const MPCError kNone{"<none>", -1, "<no MPCError>"};
  const MPCError* e = err.As<MPCError>();
  return e ? *e : kNone;
}

TEST_F(FailureTest, ErrorStatusesKeepTheStatusAndABodyExcerpt) {
  // The 256-byte excerpt ends between "b" and "c": 255 times "a" plus "b" is kept, and the other
  // 44 bytes give way to "…".
  const std::string long_body = std::string(255, 'a') + "bc" + std::string(43, 'z');  // 300 bytes
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // Statuses on both sides of the 2xx range, with bodies that are empty, short, exactly at the
  // limit and over it. An empty body still leaves the colon and space after the status.
  const Case cases[] = {
      {500, long_body, "HTTP 500: " + std::string(255, 'a') + "b…"},
      {401, R"({"error":"unauthorized"})", R"(HTTP 401: {"error":"unauthorized"})"},
      {503, "", "HTTP 503: "},
      {302, "moved", "HTTP 302: moved"},  // redirects are not followed
      {400, std::string(256, 'x'), "HTTP 400: " + std::string(256, 'x')},  // exactly 256: whole
  };
  Client c = MakeClient();
  for (const Op& op : Ops()) {
    for (const Case& tc : cases) {
      op.program(fake_, {.status = tc.status, .body = tc.body});
      core::Error err = op.call(c, {});
      const MPCError& e = MPCErrorOf(err);
      EXPECT_EQ(e.Op, op.name);
      EXPECT_EQ(e.HTTPStatus, tc.status) << op.name;
      EXPECT_EQ(e.Message, tc.message) << op.name << " " << tc.status;
      // The status shows up twice, as in "mchain: sign HTTP 503: HTTP 503: ", because the error's
      // own text adds it in front of a Message that already starts with it.
      EXPECT_EQ(err.Message(),
                "mchain: " + op.name + " HTTP " + std::to_string(tc.status) + ": " + tc.message);
    }
  }
}

TEST_F(FailureTest, UndecodableAnswersGiveTheStatusTheCauseAndAnExcerpt) {
  // Far more than the 200 bytes quoted, so the case also shows that the error text stays short
  // however long the answer is.
  const std::string huge(1 << 20, '#');  // 1 MiB, not JSON
  struct Case {
    std::string name;
    testkit::FakeBehavior b;
    int status;
    std::string message;
  };
  // Status 201 shows that the whole 2xx range is decoded, not just 200. In the "cut" case 14 bytes
  // arrive, which is exactly {"wallet_id":" with the string still open; the decoder therefore
  // reports an unexpected end, and the status received with the headers is kept.
  const Case cases[] = {
      {"not json",
       {.status = 201, .body = "<html>oops</html>"},
       201,
       "decode response: invalid character '<' looking for beginning of value "
       "(body=<html>oops</html>)"},
      {"huge",
       {.body = huge},
       200,
       "decode response: invalid character '#' looking for beginning of value (body=" +
           std::string(200, '#') + "…)"},
      {"wrong shape",
       {.body = "[1,2]"},
       200,
       "decode response: json: cannot unmarshal array into value of type keygenResult "
       "(body=[1,2])"},
      {"wrong field type",
       {.body = R"({"eth_address":5})"},
       200,
       "decode response: json: cannot unmarshal number into field keygenResult.eth_address of "
       R"(type string (body={"eth_address":5}))"},
      {"cut",
       {.body = R"({"wallet_id":"w","eth_address":"0x1"})", .cut_after = 14},
       200,
       R"(decode response: unexpected end of JSON input (body={"wallet_id":"))"},
  };
  Client c = MakeClient();
  for (const Case& tc : cases) {
    // Keygen alone is enough here, since both operations build this error through
    // internal::DecodeFailure.
    fake_.SetKeygen(tc.b);
    core::Result<Wallet> w = c.KeygenForDepositWithOrg({}, "BASE_MAINNET", "bridge");
    ASSERT_FALSE(w) << tc.name;
    const MPCError& e = MPCErrorOf(w.error());
    EXPECT_EQ(e.Op, "keygen");
    EXPECT_EQ(e.HTTPStatus, tc.status) << tc.name;
    EXPECT_EQ(e.Message, tc.message) << tc.name;
  }
}

TEST_F(FailureTest, CutErrorAnswerIsJudgedByItsStatus) {
  // Only the 8 bytes of "upstream" arrive. Send takes them from the PartialAnswer and tests the
  // status first, so the sign decoder is not run and the error keeps 502 instead of becoming a
  // transport error.
  fake_.SetSign({.status = 502, .body = "upstream ceremony failed", .cut_after = 8});
  core::Result<SignResult> s = MakeClient().SignForWallet({}, wallet_, "00");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "mchain: sign HTTP 502: HTTP 502: upstream");
}

TEST_F(FailureTest, AnswerBeyondTheHTTPClientsLimitIsATransportError) {
  Client c = MakeClient();
  // The body is 65536 bytes against a limit of 4096.
  c.HTTPClient = std::make_shared<httpc::Client>(httpc::Options{.max_body_bytes = 4096});
  fake_.SetKeygen({.body = std::string(64 << 10, ' ')});
  core::Result<Wallet> w = c.KeygenForDepositWithOrg({}, "BASE_MAINNET", "bridge");
  ASSERT_FALSE(w);
  const MPCError& e = MPCErrorOf(w.error());
  // Status 0 although the service did answer: an oversized body does not come back as a
  // PartialAnswer, so Send reports it as a transport failure.
  EXPECT_EQ(e.HTTPStatus, 0);
  EXPECT_EQ(e.Message,
            "Post \"" + fake_.URL() + "/keygen\": httpc: answer body exceeds 4096 bytes");
  // Send wraps the transport error as the cause, which is why the sentinel can still be matched
  // beneath the MPCError.
  EXPECT_TRUE(w.error().Is(httpc::ErrBodyTooLarge));
}

TEST(ClientTransport, RefusedConnectionIsAnMPCErrorWithoutStatus) {
  std::string url;
  {
    testkit::FakeMPC gone;
    // Copied out before the fake is destroyed at the closing brace, which leaves a URL with
    // nothing listening behind it.
    url = gone.URL();
  }  // the port is closed now
  // Built by hand because there is no fixture here. Timeout stays 0 and so means 120 s; the
  // refusal ends the call, not the deadline.
  Client c;
  c.APIURL = url;
  c.OrgID = "bridge";
  core::Result<Wallet> w = c.KeygenForDepositWithOrg({}, "BASE_MAINNET", "bridge");
  ASSERT_FALSE(w);
  const MPCError& e = MPCErrorOf(w.error());
  EXPECT_EQ(e.Op, "keygen");
  EXPECT_EQ(e.HTTPStatus, 0);
  // Only the prefix is compared, as the rest is the wording of the transport error.
  EXPECT_TRUE(e.Message.starts_with("Post \"" + url + "/keygen\": ")) << e.Message;
  // With status 0 the text has no "HTTP <status>" part, unlike the error statuses above.
  EXPECT_TRUE(w.error().Message().starts_with("mchain: keygen: Post ")) << w.error().Message();
}

// ---- deadlines and cancellation ----

TEST_F(FailureTest, HangingServiceIsAbandonedAtTheDeadline) {
  for (const Op& op : Ops()) {
    op.program(fake_, {.hang = true});
    // The client's own timeout.
    Client c = MakeClient();
    // Well below the 120 s default, so the hanging request ends by this limit.
    c.Timeout = std::chrono::milliseconds(100);
    core::Error err = op.call(c, {});
    EXPECT_EQ(err, core::DeadlineExceeded) << op.name << ": " << err.Message();
    // Send returns context errors as they are; wrapping them in an MPCError would break callers
    // that compare with the sentinel.
    EXPECT_EQ(err.As<MPCError>(), nullptr);
    // The caller's deadline, under the default timeout.
    auto [ctx, cancel] = core::WithTimeout({}, std::chrono::milliseconds(100));
    err = op.call(MakeClient(), ctx);
    // Comes after the call has returned: an earlier cancel would end it with Canceled instead of
    // DeadlineExceeded.
    cancel();
    EXPECT_EQ(err, core::DeadlineExceeded) << op.name << ": " << err.Message();
  }
}

TEST_F(FailureTest, CancelAbandonsTheCallAtOnce) {
  for (const Op& op : Ops()) {
    op.program(fake_, {.hang = true});
    // Counts what the fake has already seen, the mint in SetUp and earlier rounds included, so the
    // wait below is for this round's request.
    const size_t seen = fake_.Requests().size();
    auto [ctx, cancel] = core::WithCancel({});
    core::Error err;
    // `ctx = ctx` gives the thread its own copy of the structured binding. `err` is shared by
    // reference and is read only after the join.
    std::thread caller([&, ctx = ctx] { err = op.call(MakeClient(), ctx); });
    ASSERT_TRUE(fake_.WaitForRequests(seen + 1));  // the request hangs at the service now
    // Cancelling before the request has arrived would exercise the already cancelled case, which
    // the next test covers.
    cancel();
    caller.join();
    EXPECT_EQ(err, core::Canceled) << op.name << ": " << err.Message();
  }
}

// Exchange does not look at the context before sending. The sentinel comes from
// httpc::DoWithTimeout, and Send passes it on unwrapped.
TEST_F(FailureTest, AlreadyCancelledContextFailsWithCanceled) {
  auto [ctx, cancel] = core::WithCancel({});
  cancel();
  for (const Op& op : Ops()) EXPECT_EQ(op.call(MakeClient(), ctx), core::Canceled) << op.name;
}

// ---- the bearer token stays secret ----

TEST_F(FailureTest, TokenNeverAppearsInErrorsOrLogLines) {
  const std::string token(kSecretToken);
  const std::string echo = "rejected Authorization: Bearer " + token;
  // In `echo` the token starts at byte 31. With 190 dots in front of a bare token, the 200-byte
  // decode excerpt would end 10 bytes into it. With cut_after 40, just 9 token bytes arrive, still
  // over the 6-byte minimum that Redact looks for. The two result_type cases put the token in each
  // text that ResultTypeFailure quotes.
  std::vector<testkit::FakeBehavior> behaviors = {
      {.status = 401, .body = echo},
      {.status = 500, .body = std::string(240, '.') + echo},  // the excerpt cut inside the token
      {.status = 200, .body = "not json " + echo},
      {.status = 200, .body = std::string(190, '.') + token},
      {.result_type = "error", .error = echo},
      {.result_type = token},
      {.status = 401, .body = echo, .cut_after = 40},
      {.hang = true},
  };
  auto capture = std::make_shared<logging::CaptureWriter>();
  Client c = MakeClient();
  c.Token = token;
  // Keeps the hanging case short; the other cases are answered well before it.
  c.Timeout = std::chrono::milliseconds(100);
  c.Log = logging::NewWithWriter(capture, "service", "test");
  size_t errors = 0;
  for (const Op& op : Ops()) {
    for (const testkit::FakeBehavior& b : behaviors) {
      op.program(fake_, b);
      core::Error err = op.call(c, {});
      ASSERT_TRUE(err) << op.name;
      ++errors;
      // Walks the whole chain, because a wrapped cause carries a text of its own that redacting
      // the outer message does not change.
      for (core::Error e = err; e; e = e.Cause()) {
        EXPECT_FALSE(HoldsPartOf(e.Message(), token)) << op.name << ": " << e.Message();
      }
      // The hanging case returns a bare sentinel, so an MPCError is not there on every round.
      if (const MPCError* m = err.As<MPCError>()) {
        EXPECT_FALSE(HoldsPartOf(m->Message, token)) << m->Message;
      }
    }
  }
  // A token that cannot be sent is refused without being quoted, and nothing is sent.
  const size_t sent = fake_.Requests().size();
  // CR and LF would end the header line and start a second one. BuildRequest refuses any control
  // byte in the token and names the problem without quoting the value.
  c.Token = token + "\r\nX-Injected: 1";
  core::Result<Wallet> w = c.KeygenForDepositWithOrg({}, "BASE_MAINNET", "bridge");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(),
            "mchain: build keygen request: the bearer token holds a control character");
  EXPECT_EQ(fake_.Requests().size(), sent);

  // Two operations times eight behaviours make 16 lines. The refused call adds none, since
  // Exchange returns before its log statement when the request cannot be built.
  EXPECT_EQ(capture->Lines().size(), errors);  // one debug line per call that was sent
  // Shows that the capture holds real lines; on an empty one the secrecy check below would pass
  // without proving anything.
  EXPECT_NE(capture->Text().find(R"("message":"mpc call")"), std::string::npos);
  EXPECT_FALSE(HoldsPartOf(capture->Text(), token)) << capture->Text();
  // The token did reach the service, where it belongs.
  EXPECT_EQ(fake_.Requests().back().Header("Authorization"), "Bearer " + token);
}

}  // namespace
}  // namespace mchain

namespace mchain {
namespace {

// An excerpt that would cut the token after its first few bytes: the text is redacted before it
// is cut, so no prefix of the token survives, however short.
TEST_F(FailureTest, ACutInsideTheTokenLeavesNoPrefixOfIt) {
  const std::string token(kSecretToken);
  auto capture = std::make_shared<logging::CaptureWriter>();
  Client c = MakeClient();
  c.Token = token;
  c.Log = logging::NewWithWriter(capture, "service", "test");
  struct Case {
    int status;
    size_t excerpt;  // the bytes of the body quoted in the error
  };
  // Status 500 takes the 256-byte excerpt in Send. Status 200 takes the 200-byte one in
  // DecodeFailure, as a body starting with a dot is not JSON.
  for (Case k :
       {Case{500, internal::kStatusBodyExcerpt}, Case{200, internal::kDecodeBodyExcerpt}}) {
    // The lengths lie on both sides of kMinSecretFragment (6). Cutting first would leave pieces of
    // 1, 2 or 5 bytes that Redact no longer recognises.
    for (size_t in_token : {1, 2, 5, 6, 20}) {
      // Dots, then the token from byte excerpt - in_token on: the cut falls in_token bytes in.
      fake_.SetKeygen({.status = k.status, .body = std::string(k.excerpt - in_token, '.') + token});
      core::Result<Wallet> w = c.KeygenForDepositWithOrg({}, "BASE_MAINNET", "bridge");
      ASSERT_FALSE(w);
      const MPCError* m = w.error().As<MPCError>();
      ASSERT_NE(m, nullptr) << w.error().Message();
      // The dot in front ties the match to the spot where the token began, so a one-byte prefix is
      // not found by chance elsewhere in the message.
      const std::string leaked = "." + token.substr(0, in_token);
      EXPECT_EQ(m->Message.find(leaked), std::string::npos) << in_token << ": " << m->Message;
      EXPECT_EQ(w.error().Message().find(leaked), std::string::npos) << w.error().Message();
      // The capture collects lines from every round so far, so this looks at the earlier ones
      // again too.
      EXPECT_EQ(capture->Text().find(leaked), std::string::npos) << capture->Text();
      // Proves that the cut fell inside the marker, not before it. For status 500 and in_token 2,
      // 254 dots and "[REDACTED]" are cut at 256 bytes, leaving the dots, "[R" and "…".
      EXPECT_NE(m->Message.find(std::string(k.excerpt - in_token, '.') + "["), std::string::npos)
          << m->Message;
    }
  }
  // Bodies without the token are cut as before.
  fake_.SetKeygen({.status = 500, .body = std::string(300, 'x')});
  // The client still has its token, so Quotable looks at more than 256 bytes before cutting.
  // Exactly one "…" must follow the 256 kept, whether ExcerptBytes or Quotable appends it.
  core::Result<Wallet> w = c.KeygenForDepositWithOrg({}, "BASE_MAINNET", "bridge");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().As<MPCError>()->Message,
            "HTTP 500: " + std::string(256, 'x') + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace mchain
