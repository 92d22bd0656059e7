/*
 * Drives the logger from its public calls down to the bytes a writer receives. Most tests build a
 * logger with Make, whose fixed clock makes whole lines comparable, log through it and read the
 * lines back from the shared CaptureWriter. Tests of failures redirect standard error into a pipe
 * instead. Together they pin the field order, the pair rules, level filtering, and how buffers
 * behave with nested, huge and aborted lines.
 */
#include "log/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "log/capture_writer.h"

namespace logging {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kNowUnix = 1767323045;  // 2026-01-02T03:04:05Z
// A raw literal, so the quotes stand as they appear in the output.
constexpr char kTime[] = R"("time":"2026-01-02T03:04:05Z")";

class LoggerTest : public testing::Test {
 protected:
  template <class... Args>
  Logger Make(const Args&... pairs) {
    // The clock carries 123456789 nanoseconds, while kTime ends at whole seconds, so each exact
    // comparison also shows that the fraction is dropped.
    return NewWithWriter(out_, pairs...).WithClock([] {
      return core::Time::FromUnix(kNowUnix, 123456789);
    });
  }
  // The only line written so far.
  std::string Line() {
    auto lines = out_->Lines();
    // EXPECT is used because ASSERT needs a function returning void. The test runs on after a
    // failure, hence the empty check before lines[0].
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : lines[0];
  }

  // The fixture and its loggers share ownership, so the lines stay readable after a temporary
  // logger is gone.
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
};

TEST_F(LoggerTest, LevelContextTimeMessageInOrder) {
  Make("service", "orvo-bridge").Info("listening");
  EXPECT_EQ(Line(), std::string(R"({"level":"info","service":"orvo-bridge",)") + kTime +
                        R"(,"message":"listening"})" + "\n");
}

// Covers the value kinds of an ordinary line: 1500ms becomes 1500, an empty core::Error becomes
// null, and the UTF-8 arrow passes through unescaped. The arrow's piece is a normal literal
// because a raw one would not interpret \xe2.
TEST_F(LoggerTest, TypicalDriverLine) {
  Make("service", "orvo-bridge")
      .Info("deposit confirmed \xe2\x86\x92 advanced", "swap_id", std::string("s-1"), "network",
            "BASE_SEPOLIA", "confirmations", 12, "elapsed", 1500ms, "err", core::Error(), "ok",
            true);
  EXPECT_EQ(Line(),
            std::string(R"({"level":"info","service":"orvo-bridge","swap_id":"s-1",)") +
                R"("network":"BASE_SEPOLIA","confirmations":12,"elapsed":1500,"err":null,)" +
                R"("ok":true,)" + kTime +
                ",\"message\":\"deposit confirmed \xe2\x86\x92 advanced\"}\n");
}

// A Field in value position becomes a nested object, 120s becomes 120000 milliseconds, a vector
// becomes an array, and a set error becomes its message.
TEST_F(LoggerTest, StartUpValueShapes) {
  Make().Info("mpc keygen enabled", "api_url", "http://mpc:8080", "auth", Field{"with_token", true},
              "timeout", 120s);
  Make().Info("source RPC overrides applied", "networks",
              std::vector<std::string>{"BASE_SEPOLIA", "ETHEREUM_SEPOLIA"});
  Make().Error("open swap store", "err", core::New("ketra_store: locked"), "path", "/data");
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(R"({"level":"info","api_url":"http://mpc:8080",)") +
                          R"("auth":{"with_token":true},"timeout":120000,)" + kTime +
                          R"(,"message":"mpc keygen enabled"})" + "\n");
  EXPECT_EQ(lines[1],
            std::string(R"({"level":"info","networks":["BASE_SEPOLIA","ETHEREUM_SEPOLIA"],)") +
                kTime + R"(,"message":"source RPC overrides applied"})" + "\n");
  EXPECT_EQ(lines[2],
            std::string(R"({"level":"error","err":"ketra_store: locked","path":"/data",)") + kTime +
                R"(,"message":"open swap store"})" + "\n");
}

TEST_F(LoggerTest, EmptyMessageHasNoMessageField) {
  Make("module", "mivo").Warn("", "k", 1);
  // The line closes right after the time, with no trailing comma.
  EXPECT_EQ(Line(), std::string(R"({"level":"warn","module":"mivo","k":1,)") + kTime + "}\n");
}

TEST_F(LoggerTest, MessageIsEscapedOnOneLine) {
  Make().Error("a\nb\tc\"d\\e\x7f");
  EXPECT_EQ(Line(), std::string(R"({"level":"error",)") + kTime +
                        R"(,"message":"a\nb\tc\"d\\e\u007f"})" + "\n");
}

TEST_F(LoggerTest, LevelsAndTheGlobalMinimum) {
  Logger log = Make();
  log.Log(Level::kTrace, "dropped");  // below the global minimum (debug)
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  log.Log(Level::kDisabled, "built, never written");
  log.Log(static_cast<Level>(42), "odd level");
  auto lines = out_->Lines();
  // Seven calls leave five lines. Trace fails the level check; kDisabled (7) passes it, but Finish
  // returns before the write. Level 42 is above the minimum and is written with its number as a
  // string.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with(R"({"level":"debug","time")")) << lines[0];
  EXPECT_TRUE(lines[4].starts_with(R"({"level":"42","time")")) << lines[4];
  EXPECT_EQ(out_->Levels(), (std::vector<Level>{Level::kDebug, Level::kInfo, Level::kWarn,
                                                Level::kError, static_cast<Level>(42)}));

  // Emptying the capture first makes the count of 1 below belong to `warn` alone.
  out_->Clear();
  Logger warn = log.WithLevel(Level::kWarn);
  warn.Info("dropped");
  warn.Warn("kept");
  EXPECT_EQ(out_->Lines().size(), 1u);
}

TEST_F(LoggerTest, DroppedEventsEncodeNothing) {
  struct Counting {
    // A pointer, so that the const String() can count and the total survives the copies of this
    // value.
    int* calls;
    std::string String() const {
      ++*calls;
      return "x";
    }
  };
  int calls = 0;
  // The two calls are stopped by different checks: info (1) is below this logger's minimum error
  // (3), while trace passes the default minimum and fails the global one.
  Make().WithLevel(Level::kError).Info("dropped", "v", Counting{&calls});
  Make().Log(Level::kTrace, "dropped", "v", Counting{&calls});
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(out_->Lines().empty());
}

TEST_F(LoggerTest, EnabledMapsTheConventionalScale) {
  core::Context ctx;
  Logger log = Make();
  EXPECT_FALSE(log.Enabled(ctx, -8));  // trace
  EXPECT_TRUE(log.Enabled(ctx, -4));   // debug
  EXPECT_TRUE(log.Enabled(ctx, 8));
  Logger err = log.WithLevel(Level::kError);
  // Scale 4 is the top of warn and 5 the bottom of error, so these two lines pin the exact step.
  EXPECT_FALSE(err.Enabled(ctx, 4));
  EXPECT_TRUE(err.Enabled(ctx, 5));
  EXPECT_TRUE(err.Enabled(ctx, 100));  // fatal
}

TEST_F(LoggerTest, WriteLogsWithoutLevelLessOneNewline) {
  Logger log = Make();
  auto n = log.Write("abc\n");
  ASSERT_TRUE(n.has_value());
  // The count covers the newline that was stripped from the message; a caller comparing it with
  // its input length sees a complete write.
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(Line(), std::string("{") + kTime + R"(,"message":"abc"})" + "\n");
  EXPECT_EQ(out_->Levels(), std::vector<Level>{Level::kNoLevel});

  out_->Clear();
  // One newline is removed and the other stays, escaped, in the message. With no level field, the
  // context must follow "{" without a comma.
  Make("service", "orvo-bridge").Write("x\n\n");
  EXPECT_EQ(Line(),
            std::string(R"({"service":"orvo-bridge",)") + kTime + R"(,"message":"x\n"})" + "\n");

  out_->Clear();
  // Empty input still produces a line, holding the time alone.
  EXPECT_EQ(*log.Write(""), 0u);
  EXPECT_EQ(Line(), std::string("{") + kTime + "}\n");
}

TEST_F(LoggerTest, CallPairsSkipNonStringKeysAlone) {
  // A non-string in key position is dropped by itself, and reading resumes at the next argument:
  // 42 goes, "k" takes "v", 3.5 goes, "b" takes true. The final key has no value and leaves no
  // field.
  Make().Info("m", 42, "k", "v", 3.5, "b", true, "dangling");
  EXPECT_EQ(Line(), std::string(R"({"level":"info","k":"v","b":true,)") + kTime +
                        R"(,"message":"m"})" + "\n");
}

TEST_F(LoggerTest, CallPairsFieldTakesOneSlot) {
  // The same type plays two roles here: in key position a Field is a complete pair, in value
  // position it is an object under the preceding key.
  std::string swap_id = "s-9";
  Make().Info("m", Field{"f", 1}, "x", "k", "v", Field{"swap_id", swap_id});
  // "x" takes "k" as its value; "v" then takes the next Field as its value (a nested object).
  EXPECT_EQ(Line(), std::string(R"({"level":"info","f":1,"x":"k","v":{"swap_id":"s-9"},)") + kTime +
                        R"(,"message":"m"})" + "\n");
}

TEST_F(LoggerTest, ContextPairsAreReadTwoAtATime) {
  // (a,1) kept; (2,"b") skipped whole; (c,d) kept; the odd last element dropped.
  Make("a", 1, 2, "b", "c", "d", "odd").Info("");
  // The call rules would read the same arguments differently: 2 would be skipped alone, and "b"
  // would then take "c" as its value.
  EXPECT_EQ(Line(), std::string(R"({"level":"info","a":1,"c":"d",)") + kTime + "}\n");

  out_->Clear();
  // A Field gets no special treatment in New: (Field, "x") is skipped whole.
  Make(Field{"f", 1}, "x", "k", "v").Info("");
  EXPECT_EQ(Line(), std::string(R"({"level":"info","k":"v",)") + kTime + "}\n");
}

TEST_F(LoggerTest, ContextIsEncodedOnceAndKeysRepeat) {
  struct Counting {
    int* calls;
    std::string String() const {
      ++*calls;
      return "c";
    }
  };
  int calls = 0;
  Logger log = Make("k", Counting{&calls});
  log.Info("1", "k", 2);
  log.Info("2");
  // Two lines were written, yet String() ran once, when the logger was built. Lines after that
  // copy the encoded text.
  EXPECT_EQ(calls, 1);
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The call's "k" follows the context's "k"; neither replaces the other.
  EXPECT_EQ(lines[0],
            std::string(R"({"level":"info","k":"c","k":2,)") + kTime + R"(,"message":"1"})" + "\n");
}

TEST_F(LoggerTest, TimeKeepsTheClockOffset) {
  // Goes round Make, which would install its own clock. The offset of 3600 seconds turns 03:04:05Z
  // into 04:04:05+01:00, the same instant.
  NewWithWriter(out_).WithClock([] { return core::Time::FromUnix(kNowUnix, 0, 3600); }).Info("m");
  EXPECT_EQ(Line(), R"({"level":"info","time":"2026-01-02T04:04:05+01:00","message":"m"})"
                    "\n");
}

TEST_F(LoggerTest, DefaultClockIsLocalTime) {
  NewWithWriter(out_).Info("m");
  std::string line = Line();
  auto start = line.find(R"("time":")");
  ASSERT_NE(start, std::string::npos);
  // Skips the 8 characters of "time":" to reach the first digit of the timestamp.
  start += 8;
  auto t = core::Time::ParseRFC3339(line.substr(start, line.find('"', start) - start));
  ASSERT_TRUE(t.has_value()) << line;
  // The moment is unknown, so the test checks its offset against the zone lookup for that second;
  // this holds in whatever zone the machine runs.
  EXPECT_EQ(t->OffsetSeconds(), core::LocalOffset(t->UnixSeconds()));
}

TEST_F(LoggerTest, PrintfFormatsAtDebug) {
  Make().Printf("%s=%d %.2f", "n", 5, 1.5);
  EXPECT_EQ(Line(),
            std::string(R"({"level":"debug",)") + kTime + R"(,"message":"n=5 1.50"})" + "\n");
  out_->Clear();
  // With the angle brackets the message has 1002 characters, too many for Printf's 256-byte
  // buffer, which forces the second formatting pass.
  std::string long_text(1000, 'x');
  Make().Printf("<%s>", long_text.c_str());
  EXPECT_NE(Line().find("\"message\":\"<" + long_text + ">\""), std::string::npos);
}

TEST_F(LoggerTest, NoopAndOutputlessLoggers) {
  core::Context ctx;
  // The first two have no state at all; the third has state and a context but a null writer.
  // ShouldLog must test for both.
  for (const Logger& log : {Logger(), Noop(), NewWithWriter(nullptr, "k", "v")}) {
    EXPECT_TRUE(log.IsZero());
    EXPECT_FALSE(log.Enabled(ctx, 8));
    log.Error("nothing", "k", 1);
    log.Printf("%d", 1);
    auto n = log.Write("abc\n");
    ASSERT_TRUE(n.has_value());
    // Write reports the full length even though nothing was logged.
    EXPECT_EQ(*n, 4u);
  }
  EXPECT_FALSE(Make().IsZero());
  // WithClock returns a logger without state unchanged, so setting a clock does not turn it into a
  // working one.
  EXPECT_TRUE(Noop().WithClock([] { return core::Time(); }).IsZero());
}

TEST_F(LoggerTest, PlainWriterIsAdapted) {
  // Derives from Writer and not LevelWriter, so MakeLogger's cast fails and the logger writes
  // through the adapter.
  struct Plain : Writer {
    std::string got;
    core::Result<size_t> Write(std::string_view b) override {
      got.append(b);
      return b.size();
    }
  };
  auto plain = std::make_shared<Plain>();
  NewWithWriter(plain).WithClock([] { return core::Time::FromUnix(kNowUnix, 0); }).Info("p");
  EXPECT_EQ(plain->got, std::string(R"({"level":"info",)") + kTime + R"(,"message":"p"})" + "\n");
}

// Runs `fn` with standard error redirected into a pipe; returns what was written to it.
template <class Fn>
std::string CaptureStderr(Fn fn) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Keeps the real standard error open under another number for restoring it later.
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  // Leaves standard error as this function's one write end of the pipe.
  close(fds[1]);
  fn();
  // Restoring closes that last write end. Without this step before the loop, read() would wait for
  // more data and not return 0. Since reading starts after `fn` has returned, its output must fit
  // in the pipe's buffer.
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return got;
}

TEST_F(LoggerTest, FailedWriteIsReportedOnStandardError) {
  struct Failing : Writer {
    core::Result<size_t> Write(std::string_view) override {
      return core::Fail(core::New("write /dev/full: no space left on device"));
    }
  };
  Logger log = NewWithWriter(std::make_shared<Failing>());
  // Info returns normally although the write fails; the writer's message appears after the fixed
  // prefix.
  std::string got = CaptureStderr([&] { log.Info("lost", "k", 1); });
  EXPECT_EQ(got, "logger: could not write event: write /dev/full: no space left on device\n");
}

TEST_F(LoggerTest, FdWriterReportsErrnoText) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);  // fds[1] is now a closed descriptor
  // Nothing may open a descriptor between the close and the write, or it could take over this
  // number and the write would succeed.
  auto w = std::make_shared<FdWriter>(fds[1], "test-fd");
  auto r = w->Write("x");
  close(fds[0]);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "write test-fd: bad file descriptor");
}

TEST_F(LoggerTest, HugeLineThenSmallLine) {
  Logger log = Make();
  // 100,000 bytes exceed the 65,536 limit, so the first event's destructor replaces the pool's
  // buffer. The small line then shows that the new buffer works and holds nothing of the old text.
  std::string big(100000, 'z');
  log.Info(big);
  log.Info("small", "k", "v");
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Adds up the fixed parts, the message and 2 for the closing brace and newline.
  EXPECT_EQ(lines[0].size(), std::string(R"({"level":"info",)").size() + std::strlen(kTime) +
                                 std::string(R"(,"message":"")").size() + big.size() + 2);
  EXPECT_EQ(lines[1],
            std::string(R"({"level":"info","k":"v",)") + kTime + R"(,"message":"small"})" + "\n");
}

TEST_F(LoggerTest, ValueThatLogsWhileBeingEncoded) {
  struct Chatty {
    Logger log;
    std::string String() const {
      log.Info("inner", "n", 1);
      return "outer value";
    }
  };
  Logger log = Make();
  // The inner call runs while the outer event holds the pool, so it must use its own buffer; in a
  // shared one, Begin's clear() would wipe the outer text. The inner line is finished first and
  // therefore comes first.
  log.Info("outer", "v", Chatty{log});
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            std::string(R"({"level":"info","n":1,)") + kTime + R"(,"message":"inner"})" + "\n");
  EXPECT_EQ(lines[1], std::string(R"({"level":"info","v":"outer value",)") + kTime +
                          R"(,"message":"outer"})" + "\n");
}

TEST_F(LoggerTest, ThrowingValueDoesNotReachTheCaller) {
  struct Throwing {
    std::string String() const { throw std::runtime_error("no text"); }
  };
  Logger log = Make();
  std::string got = CaptureStderr([&] { log.Info("m", "v", Throwing{}); });
  EXPECT_EQ(got, "logger: could not write event: no text\n");
  // Unwinding ran the event's destructor, which released the pool, and Begin clears the half-built
  // text. Line() also expects a single line, so the aborted event must have written nothing.
  log.Info("after");
  EXPECT_EQ(Line(), std::string(R"({"level":"info",)") + kTime + R"(,"message":"after"})" + "\n");
}

}  // namespace
}  // namespace logging
