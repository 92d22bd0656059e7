// The service binary end to end: command line, start-up lines, the health route, signals and
// exit statuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "testing/fake_mpc.h"
#include "testing/http_client.h"
#include "testing/loopback_server.h"
#include "testing/process.h"
#include "testing/secret_pieces.h"
#include "testing/temp_dir.h"

namespace {

using testkit::ChildProcess;

// Log lines with their time field blanked, so whole lines can be compared.
std::vector<std::string> Lines(const std::string& text) {
  // The value part [^"]* stops at the next quote, so only the timestamp is replaced and the fields
  // after it stay comparable. Being static, the pattern is compiled once for all calls.
  static const std::regex kTime(R"("time":"[^"]*")");
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the line ends, so a final "\n" yields no extra empty entry and empty text yields
  // an empty vector.
  for (std::string line; std::getline(in, line);) {
    out.push_back(std::regex_replace(line, kTime, R"("time":"T")"));
  }
  return out;
}

// The profile "foo" makes the service exit with 1 when it stands alone, so status 0 here shows
// that --version is answered before the profile is looked at.
TEST(ServiceCommandLine, VersionPrintsAndBuildsNothing) {
  ChildProcess p(BRIDGE_BINARY, {"--version", "--profile=foo"});
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stdout(), "dev\n");
  EXPECT_EQ(p.Stderr(), "");
}

TEST(ServiceCommandLine, UnknownProfileExitsOne) {
  ChildProcess p(BRIDGE_BINARY, {"--profile=foo"});
  EXPECT_EQ(p.Wait(), 1);
  // Comparing the whole vector also proves that nothing else was logged: one extra line before or
  // after the error would fail the test.
  EXPECT_EQ(
      Lines(p.Stderr()),
      std::vector<std::string>{
          R"J({"level":"error","service":"orvo-bridge","err":"unknown bridge profile \"foo\" (valid: strict-pq, classical-compat)","time":"T","message":"bridge profile invalid"})J"});
}

// Parse errors exit with 2 and a request for help with 0, yet both print the usage text to
// standard error and leave standard output empty. The messages spell the flag with one dash even
// when it was given with two.
TEST(ServiceCommandLine, MalformedAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  } cases[] = {
      {{"--no-such-flag"}, 2, "flag provided but not defined: -no-such-flag"},
      {{"--refund-after=soon"}, 2, "invalid value \"soon\" for flag -refund-after: parse error"},
      {{"--io-threads=0"}, 2, "invalid value \"0\" for flag -io-threads: must be from 1 to 64"},
      {{"-h"}, 0, "Usage of bridge:"},
      {{"-help"}, 0, "Usage of bridge:"},
  };
  for (const auto& c : cases) {
    ChildProcess p(BRIDGE_BINARY, c.args);
    EXPECT_EQ(p.Wait(), c.status) << c.args[0];
    std::string err = p.Stderr();
    // Only the text up to the first newline is compared; the usage text that follows is checked by
    // one sample option, so adding options does not break this test.
    EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line);
    EXPECT_NE(err.find("  -refund-after duration"), std::string::npos) << "usage lists options";
    EXPECT_EQ(p.Stdout(), "");
  }
}

// Runs the service as a child process on a free loopback port. A test may call Start more than
// once: each call picks a new port and replaces proc_, so port_ must be read again afterwards, and
// the tests that restart first signal the old process and wait for its exit.
class ServingService : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE needs that. A fatal failure in here leaves only this helper,
  // not the test that called it.
  void Start(std::vector<std::string> extra = {},
             const std::map<std::string, std::string>& env = {}) {
    port_ = testkit::FreeLoopbackPort();
    std::vector<std::string> args{"--addr=127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<ChildProcess>(BRIDGE_BINARY, args, env);
    // This is the last start-up line, so once it is there the port accepts requests and the
    // earlier start-up lines can be read from Stderr(). The pattern includes the newline, so the
    // line is complete when the wait ends.
    ASSERT_TRUE(proc_->WaitForStderr("\"message\":\"mivo listening\"}\n")) << proc_->Stderr();
  }
  int port_ = 0;
  std::unique_ptr<ChildProcess> proc_;
};

// With the time blanked, the complete start-up log is pinned, including its order: a new, missing
// or moved line fails here. No signing service is configured, which is why the release wallet
// store and the refund driver report themselves as skipped.
TEST_F(ServingService, StartUpLinesAndHealth) {
  // Without the drivers the document and the log are fully deterministic.
  Start({"--profile=strict-pq", "--config=" + std::string(CONFIG_FILE), "--disable-deposit-watcher",
         "--disable-broadcast-driver"});
  auto a = testkit::HttpRequest(port_, "GET", "/health");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"], "application/json; charset=utf-8");
  // The body is compared byte for byte, with the keys in alphabetical order. With both drivers off
  // it has no statistics, whose counters would differ from run to run.
  EXPECT_EQ(a.body, R"({"backend_proxy":false,"bchain_rpc":false,"broadcast_driver":false,)"
                    R"("deposit_check":true,"deposit_watcher":false,"mpc_keygen":false,)"
                    R"("post_quantum_end_to_end":true,"profile":"ORVO_STRICT_PQ_BRIDGE",)"
                    R"("refund_driver":false,"signing_driver":false,"status":"ok",)"
                    R"("store":{"kind":"memory","state":"ok"},"version":"dev"})");
  // The port is chosen anew on each run, so the two expected lines that name the address are built
  // from it.
  std::string addr = "127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(
      Lines(proc_->Stderr()),
      (std::vector<std::string>{
          R"({"level":"info","service":"orvo-bridge","name":"ORVO_STRICT_PQ_BRIDGE","post_quantum_end_to_end":true,"time":"T","message":"bridge profile"})",
          R"({"level":"info","service":"orvo-bridge","size":38,"time":"T","message":"token registry loaded"})",
          R"({"level":"info","service":"orvo-bridge","path":"/v1/bridge/check-deposit","timeout":10000,"time":"T","message":"deposit check endpoint enabled"})",
          R"({"level":"warn","service":"orvo-bridge","time":"T","message":"swap store is in-memory — every restart drops in-flight swap state. Set --data-dir for durability."})",
          R"({"level":"info","service":"orvo-bridge","store":"in-memory","data_dir":"","feed":"static","fee_rate":0,"time":"T","message":"native swap CRUD enabled"})",
          R"({"level":"info","service":"orvo-bridge","configured":false,"time":"T","message":"operator credential"})",
          R"({"level":"info","service":"orvo-bridge","time":"T","message":"release wallet store skipped — no --mpc-url configured"})",
          R"({"level":"info","service":"orvo-bridge","time":"T","message":"deposit watcher disabled by --disable-deposit-watcher"})",
          R"({"level":"info","service":"orvo-bridge","networks":12,"provider":"rpc","mode":"pure_transfer","time":"T","message":"tx assembler configured"})",
          R"({"level":"info","service":"orvo-bridge","time":"T","message":"broadcast driver disabled by --disable-broadcast-driver"})",
          R"J({"level":"info","service":"orvo-bridge","time":"T","message":"refund driver skipped (no MPC client configured)"})J",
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
  // This path differs from the plain one in both case and trailing slash, and still has to reach
  // the same route.
  auto shouted = testkit::HttpRequest(port_, "GET", "/HEALTH/", {{"X-Request-Id", "trace-42"}});
  EXPECT_EQ(shouted.status, 200);
  EXPECT_EQ(shouted.body, plain.body);
  EXPECT_EQ(shouted.headers["server"], "mivo");
  // A request id sent by the client is echoed unchanged; without one the service makes its own, 32
  // lower-case hex digits. regex_match covers the whole value, so a longer id would fail.
  EXPECT_EQ(shouted.headers["x-request-id"], "trace-42");
  EXPECT_EQ(plain.headers["server"], "mivo");
  EXPECT_TRUE(std::regex_match(plain.headers["x-request-id"], std::regex("[0-9a-f]{32}")))
      << plain.headers["x-request-id"];
}

TEST_F(ServingService, BadInputIsAnsweredAndServingGoesOn) {
  Start();
  // 4194305 bytes, one more than 4 MiB, so a limit of 4 MiB is exceeded by a single byte.
  std::string big(4 * 1024 * 1024 + 1, 'x');
  auto a =
      testkit::HttpRequest(port_, "POST", "/health", {{"Content-Type", "application/json"}}, big);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, R"({"status":413,"error":"Request Entity Too Large"})");
  // Sent as raw bytes because the helper for normal requests would build a valid request line.
  auto garbage = testkit::ParseAnswer(testkit::SendRaw(port_, "NOT HTTP AT ALL\r\n\r\n"));
  EXPECT_EQ(garbage.status, 400);
  // The two refused requests must leave the process running and able to answer a normal one.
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
    // Gives the index of the first line equal to the wanted one, or lines.size() when there is
    // none, so an index below the size means "found".
    auto at = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    auto received = at(std::string(R"({"level":"info","service":"orvo-bridge","signal":")") +
                       c.name + R"(","time":"T","message":"shutdown signal received"})");
    auto complete =
        at(R"({"level":"info","service":"orvo-bridge","time":"T","message":"shutdown complete"})");
    // Has to hold before the next check means anything: an absent line would have the index
    // lines.size(), not a real position.
    ASSERT_LT(received, static_cast<long>(lines.size())) << proc_->Stderr();
    // The two lines must be neighbours: if the signal line has index 14, the completion line has
    // 15, with nothing logged between them.
    EXPECT_EQ(complete, received + 1);
    // The drivers stop after the web layer, the broadcast driver before the deposit watcher.
    auto stopped = [&](const char* message) {
      // Matches the start of the message only, since the closing quote is left out of the pattern;
      // other fields in the line do not matter. As above, an absent line yields lines.size().
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(std::string(R"("message":")") + message) != std::string::npos) {
          return static_cast<long>(i);
        }
      }
      return static_cast<long>(lines.size());
    };
    EXPECT_GT(stopped("broadcast driver stopped"), complete);
    EXPECT_GT(stopped("deposit watcher stopped"), stopped("broadcast driver stopped"));
    // Closes a gap in the two checks before it. An absent line counts as lines.size(), which is
    // greater than any real index: with 20 lines and no watcher line, 20 > 17 would pass. An
    // absent broadcast line already fails above, since nothing exceeds 20.
    EXPECT_LT(stopped("deposit watcher stopped"), static_cast<long>(lines.size()));
  }
}

TEST(ServiceListen, AddressInUseExitsOne) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the kernel pick a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  // Reads back the port the kernel chose. It comes in network byte order, hence the ntohs before
  // it goes on the command line.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ChildProcess p(BRIDGE_BINARY, {"--addr=127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
  EXPECT_EQ(p.Wait(), 1);
  auto lines = Lines(p.Stderr());
  ASSERT_FALSE(lines.empty());
  // The failure has to be the last thing logged; the cause given by the system is not pinned.
  EXPECT_NE(lines.back().find(R"("level":"error")"), std::string::npos);
  EXPECT_NE(lines.back().find(R"("message":"listen failed"})"), std::string::npos) << lines.back();
  // Closed only after the child has exited, so the address was taken for the child's whole life.
  close(fd);
}

// Adds a fake signing service that exists before the test body runs, so its URL can be passed to
// Start. As a member of the derived class it is destroyed before the inherited proc_.
class SigningService : public ServingService {
 protected:
  testkit::FakeMPC mpc_;
};

TEST_F(SigningService, ConfiguredTokenReachesTheServiceButNeverTheLog) {
  const std::string token = "tok-3f9a1c7e5b2d48a6";
  // Set before the service starts, so no request can arrive ahead of the rule.
  mpc_.RequireToken(token);
  testkit::TempDir dir("bridge-svc");
  std::string wallets = dir.path() + "/release-wallets.json";
  Start({"--mpc-url=" + mpc_.URL(), "--release-wallets-file=" + wallets,
         "--config=" + std::string(CONFIG_FILE)},
        {{"BRIDGE_MPC_TOKEN", token}});  // from the environment, as operators pass secrets
  auto health = testkit::HttpRequest(port_, "GET", "/health");
  EXPECT_NE(health.body.find(R"("mpc_keygen":true)"), std::string::npos) << health.body;

  auto created = testkit::HttpRequest(
      port_, "POST", "/v1/bridge/swaps", {{"Content-Type", "application/json"}},
      R"({"amount":1,"source_network":"ETHEREUM_SEPOLIA","source_asset":"ETH",)"
      R"("destination_network":"BASE_SEPOLIA","destination_asset":"ETH",)"
      R"("destination_address":"0x00000000000000000000000000000000000000d1",)"
      R"("use_deposit_address":true})");
  EXPECT_EQ(created.status, 200) << created.body;
  // A minted deposit address has the form "prefix###address", so the separator in the answer shows
  // that the signing service was really asked for a wallet.
  EXPECT_NE(created.body.find("###"), std::string::npos) << created.body;
  // Without this wait the loop below could run over an empty list and pass without checking
  // anything.
  ASSERT_TRUE(mpc_.WaitForRequests(2));
  for (const auto& r : mpc_.Requests()) {
    // A missing header becomes an empty string and so fails as a plain mismatch, with the
    // request's path in the message.
    EXPECT_EQ(r.Header("Authorization").value_or(""), "Bearer " + token) << r.path;
  }
  // Taken after the swap was created, so the search below covers the start-up lines as well as
  // those of the signing requests.
  std::string log = proc_->Stderr();
  EXPECT_NE(log.find(R"("auth":{"with_token":true})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("message":"release wallet store enabled"})"), std::string::npos) << log;
  // The log and both answers are searched in one go. Expecting an empty list, not just a zero
  // count, makes a failure print the pieces that were found.
  EXPECT_EQ(testkit::SecretPiecesIn(token, log + created.body + health.body),
            std::vector<std::string>{});
}

TEST_F(SigningService, TokenDerivedFromIdentityFileIsNeverLogged) {
  testkit::TempDir dir("bridge-svc");
  // A run of one repeated digit makes leaks easy to find: any eight neighbouring digits of the
  // seed read "aaaaaaaa", so the single search at the end catches every excerpt of that length or
  // longer.
  const std::string seed(128, 'a');  // hex of a 64-byte seed
  std::string identity = dir.path() + "/identity.json";
  {
    std::FILE* f = std::fopen(identity.c_str(), "w");
    std::fprintf(f, R"({"private_key":"%s"})", seed.c_str());
    // Closing flushes the text to disk, which has to happen before the service starts and reads
    // the file.
    std::fclose(f);
  }
  Start({"--mpc-url=" + mpc_.URL(), "--mpc-identity-file=" + identity});
  auto created = testkit::HttpRequest(
      port_, "POST", "/v1/bridge/swaps", {{"Content-Type", "application/json"}},
      R"({"amount":1,"source_network":"ETHEREUM_SEPOLIA","source_asset":"ETH",)"
      R"("destination_network":"BASE_SEPOLIA","destination_asset":"ETH",)"
      R"("destination_address":"0xd1","use_deposit_address":true})");
  EXPECT_EQ(created.status, 200) << created.body;
  ASSERT_TRUE(mpc_.WaitForRequests(1));
  // Index 0 exists because the wait above has seen at least one request.
  std::string sent = mpc_.Requests()[0].Header("Authorization").value_or("");
  // rfind with position 0 tests for a prefix. "Bearer " has 7 characters, so substr(7) below
  // leaves the bare token.
  ASSERT_EQ(sent.rfind("Bearer ", 0), 0u) << sent;
  std::string token = sent.substr(7);
  EXPECT_EQ(token.size(), 64u);
  std::string log = proc_->Stderr();
  EXPECT_NE(log.find(R"("message":"derived mpc bearer token from identity file"})"),
            std::string::npos);
  // Neither a wallet file nor a data directory was given, so the wallets stay in memory. The
  // pattern has no closing quote because the message goes on.
  EXPECT_NE(log.find(R"("message":"release wallet store is in-memory)"), std::string::npos);
  // The token is derived inside the service, so the test learns it from the request that was sent
  // and only then looks for it in the log.
  EXPECT_EQ(testkit::SecretPiecesIn(token, log + created.body), std::vector<std::string>{});
  EXPECT_EQ(log.find("aaaaaaaa"), std::string::npos) << "the identity key leaked";
}

TEST(ServiceStartUp, BrokenReleaseWalletFileExitsOne) {
  testkit::FakeMPC mpc;
  testkit::TempDir dir("bridge-svc");
  std::string wallets = dir.path() + "/release-wallets.json";
  {
    std::FILE* f = std::fopen(wallets.c_str(), "w");
    std::fputs("{not json", f);
    std::fclose(f);
  }
  // Port 0 is enough: the process has to exit during start-up, so the test needs no known port.
  ChildProcess p(BRIDGE_BINARY, {"--addr=127.0.0.1:0", "--mpc-url=" + mpc.URL(),
                                 "--release-wallets-file=" + wallets});
  EXPECT_EQ(p.Wait(), 1);
  auto lines = Lines(p.Stderr());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(R"("message":"release wallet store init"})"), std::string::npos)
      << lines.back();
}

}  // namespace

namespace {

TEST(ServiceStartUp, MalformedOverridesExitOne) {
  // The second entry has an empty network name, and one bad entry refuses the whole list although
  // "A=x" is well formed. The error quotes the entry without its leading space, "=y", while the
  // value field keeps the option as it was given.
  ChildProcess p(BRIDGE_BINARY, {"--addr=127.0.0.1:0", "--source-rpc-overrides=A=x, =y"});
  EXPECT_EQ(p.Wait(), 1);
  auto lines = Lines(p.Stderr());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      lines.back(),
      R"J({"level":"error","service":"orvo-bridge","err":"malformed override \"=y\" (want NETWORK=URL)","value":"A=x, =y","time":"T","message":"invalid --source-rpc-overrides"})J");
}

// The deposit watcher and the broadcast driver run by default; the signing and refund drivers need
// a signing service, which is not configured here. The patterns stop at "ticks": because the
// counts vary.
TEST_F(ServingService, RunningDriversAreReportedWithTheirStatistics) {
  Start();
  auto health = testkit::HttpRequest(port_, "GET", "/health");
  for (const char* part : {R"("broadcast_driver":true)", R"("deposit_watcher":true)",
                           R"("watcher_stats":{"ticks":)", R"("broadcast_stats":{"ticks":)",
                           R"("signing_driver":false)", R"("refund_driver":false)"}) {
    EXPECT_NE(health.body.find(part), std::string::npos) << part << " in " << health.body;
  }
  EXPECT_EQ(health.body.find("signing_stats"), std::string::npos);
}

TEST_F(ServingService, DisabledDepositCheckIsReportedAndSilent) {
  Start({"--disable-deposit-check"});
  auto health = testkit::HttpRequest(port_, "GET", "/health");
  // Both fields are matched as one piece: turning off the deposit check turns off the watcher too,
  // though only one option was given.
  EXPECT_NE(health.body.find(R"("deposit_check":false,"deposit_watcher":false)"), std::string::npos)
      << health.body;
  EXPECT_EQ(health.body.find("watcher_stats"), std::string::npos);
  // The absence is conclusive because Start has waited for the last start-up line, and this one
  // would come before it.
  EXPECT_EQ(proc_->Stderr().find("deposit check endpoint enabled"), std::string::npos);
}

TEST_F(SigningService, FourDriversRunAndStopInOrder) {
  Start({"--mpc-url=" + mpc_.URL()});
  auto health = testkit::HttpRequest(port_, "GET", "/health");
  for (const char* part :
       {R"("broadcast_driver":true)", R"("deposit_watcher":true)", R"("refund_driver":true)",
        R"("signing_driver":true)", R"("watcher_stats":{"ticks":)", R"("signing_stats":{"ticks":)",
        R"("broadcast_stats":{"ticks":)", R"("refund_stats":{"ticks":)"}) {
    EXPECT_NE(health.body.find(part), std::string::npos) << part << " in " << health.body;
  }
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->Wait(), 0);
  auto lines = Lines(proc_->Stderr());
  // The lines are compared whole, which also pins the defaults: intervals of 10000 and 15000 and a
  // refund_after of 90000.
  for (
      const std::string& started :
      {std::string(
           R"({"level":"info","service":"orvo-bridge","interval":10000,"assembler":"evm-eip155","time":"T","message":"signing driver started"})"),
       std::string(
           R"({"level":"info","service":"orvo-bridge","interval":15000,"refund_after":90000,"time":"T","message":"refund driver started"})")}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), started), lines.end()) << started;
  }
  // Index of the first line whose message starts with the given text, or lines.size() if there is
  // none.
  auto at = [&](const char* message) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(std::string(R"("message":")") + message) != std::string::npos) {
        return static_cast<long>(i);
      }
    }
    return static_cast<long>(lines.size());
  };
  // The four checks form a chain: shutdown complete, then refund, broadcast, signing and deposit
  // watcher. Any absent driver line has the index lines.size(), which makes the next comparison
  // fail, or the final one if it is the last.
  EXPECT_GT(at("refund driver stopped"), at("shutdown complete"));
  EXPECT_GT(at("broadcast driver stopped"), at("refund driver stopped"));
  EXPECT_GT(at("signing driver stopped"), at("broadcast driver stopped"));
  EXPECT_GT(at("deposit watcher stopped"), at("signing driver stopped"));
  EXPECT_LT(at("deposit watcher stopped"), static_cast<long>(lines.size())) << proc_->Stderr();
}

// The legacy proxy is reported as configured whenever --backend is given, even when the URL does
// not parse (the proxied rows then answer 503).
TEST_F(ServingService, HealthReportsTheBackendProxyWhenABackendIsGiven) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {{}, {}, R"("backend_proxy":false)"},
      {{"--backend=http://127.0.0.1:9"}, {}, R"("backend_proxy":true)"},
      {{"--backend=::not a url"}, {}, R"("backend_proxy":true)"},
      {{}, {{"BRIDGE_BACKEND_URL", "http://127.0.0.1:9"}}, R"("backend_proxy":true)"},
  };
  for (const auto& c : cases) {
    Start(c.args, c.env);
    auto health = testkit::HttpRequest(port_, "GET", "/health");
    EXPECT_NE(health.body.find(c.want), std::string::npos) << health.body;
    // Each case runs its own process and ends it here, before the next Start replaces proc_.
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(), 0);
  }
}

// With --data-dir the swaps live in the engine-backed store there (the directory is made,
// private, when missing) beside the release wallet file, and survive a restart; a second process
// cannot open the same directory.
TEST_F(SigningService, DataDirIsMadeAndKeepsSwapsAcrossRestarts) {
  testkit::TempDir dir("bridge-svc");
  // Neither "state" nor "bridge" exists yet, so the service has to create the parent directory as
  // well.
  const std::string data_dir = dir.path() + "/state/bridge";
  // With all four drivers off nothing moves the swap on in the background, which the byte-for-byte
  // comparison across the restart relies on.
  const std::vector<std::string> args = {"--mpc-url=" + mpc_.URL(),    "--data-dir=" + data_dir,
                                         "--disable-deposit-watcher",  "--disable-signing-driver",
                                         "--disable-broadcast-driver", "--disable-refund-driver"};
  Start(args);
  struct stat st {};
  ASSERT_EQ(stat(data_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits; what remains must be 0700, access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto lines = Lines(proc_->Stderr());
  const std::string store_line =
      R"({"level":"info","service":"orvo-bridge","store":"ketradb","data_dir":")" + data_dir +
      R"(","feed":"static","fee_rate":0,"time":"T","message":"native swap CRUD enabled"})";
  EXPECT_NE(std::find(lines.begin(), lines.end(), store_line), lines.end()) << proc_->Stderr();
  EXPECT_EQ(proc_->Stderr().find("swap store is in-memory"), std::string::npos);
  // No wallet file was named, so this is the default place when a data directory is given.
  const std::string wallets = data_dir + "/release-wallets.json";
  const std::string wallets_line = R"({"level":"info","service":"orvo-bridge","path":")" + wallets +
                                   R"(","time":"T","message":"release wallet store enabled"})";
  EXPECT_NE(std::find(lines.begin(), lines.end(), wallets_line), lines.end());

  auto created = testkit::HttpRequest(
      port_, "POST", "/v1/bridge/swaps", {{"Content-Type", "application/json"}},
      R"({"amount":1,"source_network":"ETHEREUM_SEPOLIA","source_asset":"ETH",)"
      R"("destination_network":"BASE_SEPOLIA","destination_asset":"ETH",)"
      R"("destination_address":"0x00000000000000000000000000000000000000d1",)"
      R"("use_deposit_address":true})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(stat(wallets.c_str(), &st), 0) << "the first mint is saved";
  std::smatch m;
  // The raw string needs the delimiter "re" because the pattern itself contains )" and would
  // otherwise end there. The group captures the id, "swap_" and 16 hex digits.
  ASSERT_TRUE(std::regex_search(created.body, m, std::regex(R"re("id":"(swap_[0-9a-f]{16})")re")))
      << created.body;
  const std::string id = m[1];
  auto before = testkit::HttpRequest(port_, "GET", "/v1/bridge/swaps/" + id);
  ASSERT_EQ(before.status, 200) << before.body;
  auto health = testkit::HttpRequest(port_, "GET", "/health");
  EXPECT_NE(health.body.find(R"("store_stats":{"levels":[{"level":0,)"), std::string::npos)
      << health.body;
  // The newlines on both sides pin a whole line of the metrics text, so neither a longer name nor
  // a value such as 150 would match.
  auto metrics = testkit::HttpRequest(port_, "GET", "/metrics");
  EXPECT_NE(metrics.body.find("\nbridge_store_level0_stall_tables 15\n"), std::string::npos)
      << metrics.body;

  // A second process on the same directory is refused: the first one holds it.
  {
    // Has to run while the first process is still up. Port 0 rules out a clash of addresses as the
    // reason for the failure.
    ChildProcess second(BRIDGE_BINARY, {"--addr=127.0.0.1:0", "--data-dir=" + data_dir});
    EXPECT_EQ(second.Wait(), 1);
    auto second_lines = Lines(second.Stderr());
    ASSERT_FALSE(second_lines.empty());
    // The error must name the directory; the cause after the colon is left open.
    EXPECT_NE(second_lines.back().find(R"("err":"ketra_store: open )" + data_dir + ": "),
              std::string::npos)
        << second.Stderr();
    EXPECT_NE(second_lines.back().find(R"("message":"open swap store"})"), std::string::npos)
        << second.Stderr();
  }

  proc_->Signal(SIGTERM);
  // The old process must be gone before the restart, since it holds the directory; going on
  // without that would only fail in a confusing way.
  ASSERT_EQ(proc_->Wait(), 0);
  Start(args);
  auto after = testkit::HttpRequest(port_, "GET", "/v1/bridge/swaps/" + id);
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.body, before.body);
  // The swap was not funded, so it is still waiting for its deposit; finding it shows that the
  // reopened store can also be searched by status, not just by id.
  auto listed = testkit::HttpRequest(port_, "GET", "/v1/bridge/swaps?status=user_deposit_pending");
  EXPECT_NE(listed.body.find(id), std::string::npos) << listed.body;
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->Wait(), 0);
}

TEST(ServiceStartUp, DataDirThatIsAFileExitsOne) {
  testkit::TempDir dir("bridge-svc");
  const std::string file = dir.path() + "/file";
  {
    // Opening for writing is enough to create the empty file that stands where the directory
    // should be.
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
  }
  ChildProcess p(BRIDGE_BINARY, {"--addr=127.0.0.1:0", "--data-dir=" + file});
  EXPECT_EQ(p.Wait(), 1);
  auto lines = Lines(p.Stderr());
  ASSERT_FALSE(lines.empty());
  // The path appears twice, inside the error text and as its own field, and the whole line is
  // pinned.
  EXPECT_EQ(lines.back(), R"({"level":"error","service":"orvo-bridge","err":")" + file +
                              R"(: not a directory","path":")" + file +
                              R"(","time":"T","message":"open swap store"})");
}

}  // namespace
