// The service binary end to end: command line, start-up lines, the health route, signals and
// exit statuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "testing/http_client.h"
#include "testing/process.h"

namespace {

using testkit::ChildProcess;

// Log lines with their time field blanked, so whole lines can be compared.
std::vector<std::string> Lines(const std::string& text) {
  static const std::regex kTime(R"("time":"[^"]*")");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(std::regex_replace(line, kTime, R"("time":"T")"));
  }
  return out;
}

TEST(ServiceCommandLine, VersionPrintsAndBuildsNothing) {
  ChildProcess p(BRIDGE_BINARY, {"--version", "--profile=foo"});
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stdout(), "dev\n");
  EXPECT_EQ(p.Stderr(), "");
}

TEST(ServiceCommandLine, UnknownProfileExitsOne) {
  ChildProcess p(BRIDGE_BINARY, {"--profile=foo"});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(Lines(p.Stderr()),
            std::vector<std::string>{
                R"J({"level":"error","service":"orvo-bridge","err":"unknown bridge profile \"foo\" (valid: strict-pq, classical-compat)","time":"T","message":"bridge profile invalid"})J"});
}

TEST(ServiceCommandLine, MalformedAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  } cases[] = {
      {{"--no-such-flag"}, 2, "flag provided but not defined: -no-such-flag"},
      {{"--refund-after=soon"}, 2, "invalid value \"soon\" for flag -refund-after: parse error"},
      {{"-h"}, 0, "Usage of bridge:"},
      {{"-help"}, 0, "Usage of bridge:"},
  };
  for (const auto& c : cases) {
    ChildProcess p(BRIDGE_BINARY, c.args);
    EXPECT_EQ(p.Wait(), c.status) << c.args[0];
    std::string err = p.Stderr();
    EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line);
    EXPECT_NE(err.find("  -refund-after duration"), std::string::npos) << "usage lists options";
    EXPECT_EQ(p.Stdout(), "");
  }
}

class ServingService : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra = {}) {
    port_ = testkit::FreeLoopbackPort();
    std::vector<std::string> args{"--addr=127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<ChildProcess>(BRIDGE_BINARY, args);
    ASSERT_TRUE(proc_->WaitForStderr("\"message\":\"mivo listening\"}\n")) << proc_->Stderr();
  }
  int port_ = 0;
  std::unique_ptr<ChildProcess> proc_;
};

TEST_F(ServingService, StartUpLinesAndHealth) {
  Start({"--profile=strict-pq", "--config=" + std::string(CONFIG_FILE)});
  auto a = testkit::HttpRequest(port_, "GET", "/health");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(a.body,
            R"({"backend_proxy":false,"bchain_rpc":false,"broadcast_driver":false,)"
            R"("deposit_check":false,"deposit_watcher":false,"mpc_keygen":false,)"
            R"("post_quantum_end_to_end":true,"profile":"ORVO_STRICT_PQ_BRIDGE",)"
            R"("refund_driver":false,"signing_driver":false,"status":"ok","version":"dev"})");
  std::string addr = "127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(Lines(proc_->Stderr()),
            (std::vector<std::string>{
                R"({"level":"info","service":"orvo-bridge","name":"ORVO_STRICT_PQ_BRIDGE","post_quantum_end_to_end":true,"time":"T","message":"bridge profile"})",
                R"({"level":"warn","service":"orvo-bridge","time":"T","message":"swap store is in-memory — every restart drops in-flight swap state. Set --data-dir for durability."})",
                R"({"level":"info","service":"orvo-bridge","store":"in-memory","data_dir":"","feed":"static","fee_rate":0,"time":"T","message":"native swap CRUD enabled"})",
                R"({"level":"info","service":"orvo-bridge","time":"T","message":"release wallet store skipped — no --mpc-url configured"})",
                R"({"level":"info","module":"mivo","json_variant":"internal/json","time":"T","message":"mivo new"})",
                R"({"level":"info","service":"orvo-bridge","addr":")" + addr +
                    R"(","backend":"","networks":23,"version":"dev","time":"T","message":"orvo-bridge listening"})",
                R"({"level":"info","module":"mivo","addr":")" + addr +
                    R"(","time":"T","message":"mivo listening"})",
            }));
}

TEST_F(ServingService, HealthRouteIgnoresCaseAndTrailingSlashAndCarriesHeaders) {
  Start();
  auto plain = testkit::HttpRequest(port_, "GET", "/health");
  auto shouted = testkit::HttpRequest(port_, "GET", "/HEALTH/", {{"X-Request-Id", "trace-42"}});
  EXPECT_EQ(shouted.status, 200);
  EXPECT_EQ(shouted.body, plain.body);
  EXPECT_EQ(shouted.headers["server"], "mivo");
  EXPECT_EQ(shouted.headers["x-request-id"], "trace-42");
  EXPECT_EQ(plain.headers["server"], "mivo");
  EXPECT_TRUE(std::regex_match(plain.headers["x-request-id"], std::regex("[0-9a-f]{32}")))
      << plain.headers["x-request-id"];
}

TEST_F(ServingService, BadInputIsAnsweredAndServingGoesOn) {
  Start();
  std::string big(4 * 1024 * 1024 + 1, 'x');
  auto a = testkit::HttpRequest(port_, "POST", "/health", {{"Content-Type", "application/json"}},
                                big);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, R"({"status":413,"error":"Request Entity Too Large"})");
  auto garbage = testkit::ParseAnswer(testkit::SendRaw(port_, "NOT HTTP AT ALL\r\n\r\n"));
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(testkit::HttpRequest(port_, "GET", "/health").status, 200);
}

TEST_F(ServingService, TerminationSignalsStopCleanly) {
  struct Case {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const auto& c : cases) {
    Start();
    proc_->Signal(c.sig);
    EXPECT_EQ(proc_->Wait(), 0);
    auto lines = Lines(proc_->Stderr());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              std::string(R"({"level":"info","service":"orvo-bridge","signal":")") + c.name +
                  R"(","time":"T","message":"shutdown signal received"})");
    EXPECT_EQ(lines.back(),
              R"({"level":"info","service":"orvo-bridge","time":"T","message":"shutdown complete"})");
  }
}

TEST(ServiceListen, AddressInUseExitsOne) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ChildProcess p(BRIDGE_BINARY, {"--addr=127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
  EXPECT_EQ(p.Wait(), 1);
  auto lines = Lines(p.Stderr());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(R"("level":"error")"), std::string::npos);
  EXPECT_NE(lines.back().find(R"("message":"listen failed"})"), std::string::npos) << lines.back();
  close(fd);
}

}  // namespace
