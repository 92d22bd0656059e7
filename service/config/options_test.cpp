/*
 * Checks ParseOptions end to end, and through it the flag parser, without touching the real
 * environment: EnvOf turns a table into the lookup function that ParseOptions takes. MustParse is
 * for input that must be accepted and hands back the result for field checks; ExpectRefused runs a
 * table of inputs that must fail. Error messages are compared word for word, so rewording one in
 * the parser or in ParseOptions means changing the expected texts here too.
 */
#include "service/config/options.h"

#include <gtest/gtest.h>

#include <map>

#include "service/config/flags.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

// The table is held inside the returned function, so the pointers it gives out stay valid as long
// as that function object lives; ParseOptions copies the texts before returning. An absent name
// gives null, as getenv does.
Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

ParsedOptions MustParse(std::vector<std::string> args,
                        std::map<std::string, std::string> env = {}) {
  ParsedOptions p;
  core::Error err = ParseOptions(args, EnvOf(std::move(env)), &p);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
  // return. After a failure the caller's field checks still run, on partly filled options.
  EXPECT_FALSE(err) << err.Message();
  return p;
}

// A command line and environment that ParseOptions must refuse, with its message.
struct Refusal {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string err;
};

// Every case is refused with its message; a non-empty `usage_line` is in the usage text too.
void ExpectRefused(const std::vector<Refusal>& cases, std::string_view usage_line = {}) {
  for (const Refusal& c : cases) {
    ParsedOptions p;
    core::Error err = ParseOptions(c.args, EnvOf(c.env), &p);
    // Ends the whole table at the first input that is accepted, printing the message that was
    // expected; a wrong message only marks the test as failed and goes on.
    ASSERT_TRUE(err) << c.err;
    EXPECT_EQ(err.Message(), c.err);
    // Looks at the usage of a refused input: the text has to be complete although parsing failed.
    if (!usage_line.empty()) {
      EXPECT_NE(p.usage.find(usage_line), std::string::npos) << p.usage;
    }
  }
}

TEST(Options, Defaults) {
  Options o = MustParse({}).options;
  EXPECT_EQ(o.config, "/etc/bridge/networks.yaml");
  EXPECT_EQ(o.addr, ":8080");
  EXPECT_EQ(o.mpc_org_id, "bridge");
  EXPECT_EQ(o.profile, "classical-compat");
  EXPECT_EQ(o.mpc_timeout, 120s);
  EXPECT_EQ(o.refund_after, 90s);
  EXPECT_FALSE(o.disable_deposit_check);
}

TEST(Options, SyntaxForms) {
  // Mixes the accepted forms: one or two dashes, a value after '=' or as the next argument, a
  // boolean alone or with a value. 1m30s is 90 seconds.
  Options o = MustParse({"-addr", ":9000", "--profile=strict-pq", "-disable-deposit-check",
                         "--disable-refund-driver=false", "-bchain-timeout=1m30s",
                         "--broadcast-interval", "300ms", "-disable-signing-driver=T"})
                  .options;
  EXPECT_EQ(o.addr, ":9000");
  EXPECT_EQ(o.profile, "strict-pq");
  EXPECT_TRUE(o.disable_deposit_check);
  EXPECT_FALSE(o.disable_refund_driver);
  EXPECT_EQ(o.bchain_timeout, 90s);
  EXPECT_EQ(o.broadcast_interval, 300ms);
  EXPECT_TRUE(o.disable_signing_driver);
}

TEST(Options, StopsAtFirstNonFlag) {
  // Parsing ends at "serve" without an error, so the second -addr is not seen and :1 stays.
  Options o = MustParse({"-addr=:1", "serve", "-addr=:2"}).options;
  EXPECT_EQ(o.addr, ":1");
  // A boolean does not take the next argument: "false" is the first non-flag.
  o = MustParse({"-disable-deposit-check", "false", "-addr=:3"}).options;
  EXPECT_TRUE(o.disable_deposit_check);
  EXPECT_EQ(o.addr, ":8080");
  o = MustParse({"--", "-addr=:4"}).options;
  EXPECT_EQ(o.addr, ":8080");
}

TEST(Options, EnvironmentIsDefaultFlagWins) {
  // BRIDGE_DATA_DIR is set together with its flag to show which one wins, while BRIDGE_ADDR has no
  // flag against it.
  Options o =
      MustParse({"-data-dir=/flag"},
                {{"BRIDGE_ADDR", ":7000"}, {"BRIDGE_DATA_DIR", "/env"}, {"BRIDGE_PROFILE", ""}})
          .options;
  EXPECT_EQ(o.addr, ":7000");
  EXPECT_EQ(o.data_dir, "/flag");
  EXPECT_EQ(o.profile, "classical-compat");  // empty variable keeps the default
}

TEST(Options, MalformedCommandLines) {
  // In order: an unknown name, a missing value at the end of the arguments, an unreadable
  // duration, a boolean spelling that ParseBool lacks, three dashes, and an empty name before '='.
  // Messages show the name with one dash, except for syntax errors, which quote the argument as
  // typed.
  const std::vector<Refusal> cases = {
      {{"-nope"}, {}, "flag provided but not defined: -nope"},
      {{"-addr"}, {}, "flag needs an argument: -addr"},
      {{"-refund-after=soon"}, {}, "invalid value \"soon\" for flag -refund-after: parse error"},
      {{"-disable-refund-driver=yes"},
       {},
       "invalid value \"yes\" for flag -disable-refund-driver: parse error"},
      {{"---addr=x"}, {}, "bad flag syntax: ---addr=x"},
      {{"-=x"}, {}, "bad flag syntax: -=x"},
  };
  ExpectRefused(cases, "Usage of bridge:");
}

TEST(Options, ChainIdsFromEnvironmentAndFlags) {
  Options o =
      MustParse({"--brell-mainnet-chain-id=42"}, {{"BRIDGE_ORVO_TESTNET_CHAIN_ID", "7"}}).options;
  EXPECT_EQ(o.orvo_testnet_chain_id, 7u);
  EXPECT_EQ(o.brell_mainnet_chain_id, 42u);
  ParsedOptions p;
  // The same ParsedOptions serves two calls, which works because ParseOptions resets the options
  // and overwrites the usage. "-1" fails to parse and does not wrap round to a huge number, as
  // from_chars takes no sign for an unsigned type.
  EXPECT_EQ(ParseOptions({"--orvo-mainnet-chain-id=-1"}, EnvOf({}), &p).Message(),
            "invalid value \"-1\" for flag -orvo-mainnet-chain-id: parse error");
  EXPECT_EQ(ParseOptions({}, EnvOf({{"BRIDGE_ORVO_MAINNET_CHAIN_ID", "x1"}}), &p).Message(),
            "invalid value \"x1\" for environment variable BRIDGE_ORVO_MAINNET_CHAIN_ID: parse "
            "error");
}

// The web layer's I/O threads: its own default, the environment, the flag, and bounds checked
// wherever the value comes from (a bad value is a malformed command line).
TEST(Options, IOThreadsAreBounded) {
  // Compared with the function and not a number, as the result depends on the machine; the next
  // two lines pin its range.
  EXPECT_EQ(MustParse({}).options.io_threads, DefaultIOThreads());
  EXPECT_GE(DefaultIOThreads(), 1u);
  EXPECT_LE(DefaultIOThreads(), 4u);
  EXPECT_EQ(MustParse({}, {{"BRIDGE_IO_THREADS", "3"}}).options.io_threads, 3u);
  EXPECT_EQ(MustParse({"--io-threads=64"}, {{"BRIDGE_IO_THREADS", "3"}}).options.io_threads, 64u);
  EXPECT_EQ(MustParse({"-io-threads", "1"}).options.io_threads, 1u);

  // Two stages refuse these: "-1", "two" and "four" fail while being read as numbers, whereas 0,
  // 65 and 1000 are read and then fail the range check. The wording tells which stage it was, and
  // whether the flag or the variable was at fault.
  const std::vector<Refusal> cases = {
      {{"--io-threads=0"}, {}, "invalid value \"0\" for flag -io-threads: must be from 1 to 64"},
      {{"--io-threads=65"}, {}, "invalid value \"65\" for flag -io-threads: must be from 1 to 64"},
      {{"--io-threads=-1"}, {}, "invalid value \"-1\" for flag -io-threads: parse error"},
      {{"--io-threads=two"}, {}, "invalid value \"two\" for flag -io-threads: parse error"},
      {{},
       {{"BRIDGE_IO_THREADS", "0"}},
       "invalid value \"0\" for environment variable BRIDGE_IO_THREADS: must be from 1 to 64"},
      {{},
       {{"BRIDGE_IO_THREADS", "1000"}},
       "invalid value \"1000\" for environment variable BRIDGE_IO_THREADS: must be from 1 to 64"},
      {{},
       {{"BRIDGE_IO_THREADS", "four"}},
       "invalid value \"four\" for environment variable BRIDGE_IO_THREADS: parse error"},
  };
  ExpectRefused(cases, "  -io-threads uint");
}

// Payout confirmations: 1 by default, from the environment or the flag, never 0.
TEST(Options, PayoutConfirmations) {
  EXPECT_EQ(MustParse({}).options.payout_confirmations, 1u);
  EXPECT_EQ(MustParse({}, {{"BRIDGE_PAYOUT_CONFIRMATIONS", "12"}}).options.payout_confirmations,
            12u);
  EXPECT_EQ(MustParse({"--payout-confirmations=3"}, {{"BRIDGE_PAYOUT_CONFIRMATIONS", "12"}})
                .options.payout_confirmations,
            3u);

  // 0 is a valid number and fails only the minimum check. "-2" leaves the default of 1 in place,
  // so the parse error is the only one collected.
  const std::vector<Refusal> cases = {
      {{"--payout-confirmations=0"},
       {},
       "invalid value \"0\" for flag -payout-confirmations: must be at least 1"},
      {{"--payout-confirmations=many"},
       {},
       "invalid value \"many\" for flag -payout-confirmations: parse error"},
      {{},
       {{"BRIDGE_PAYOUT_CONFIRMATIONS", "0"}},
       "invalid value \"0\" for environment variable BRIDGE_PAYOUT_CONFIRMATIONS: must be at "
       "least 1"},
      {{},
       {{"BRIDGE_PAYOUT_CONFIRMATIONS", "-2"}},
       "invalid value \"-2\" for environment variable BRIDGE_PAYOUT_CONFIRMATIONS: parse error"},
  };
  ExpectRefused(cases);
}

// The drivers' concurrency: 16 by default, the environment, the flag (over the environment), and
// from 1 to 256 wherever it comes from.
TEST(Options, DriverConcurrencyIsBounded) {
  EXPECT_EQ(MustParse({}).options.driver_concurrency, 16u);
  EXPECT_EQ(MustParse({}, {{"BRIDGE_DRIVER_CONCURRENCY", "1"}}).options.driver_concurrency, 1u);
  EXPECT_EQ(MustParse({"--driver-concurrency=256"}, {{"BRIDGE_DRIVER_CONCURRENCY", "3"}})
                .options.driver_concurrency,
            256u);

  // 257 is one past the upper bound, while 256 was accepted above.
  const std::vector<Refusal> cases = {
      {{"--driver-concurrency=0"},
       {},
       "invalid value \"0\" for flag -driver-concurrency: must be from 1 to 256"},
      {{"--driver-concurrency=257"},
       {},
       "invalid value \"257\" for flag -driver-concurrency: must be from 1 to 256"},
      {{"--driver-concurrency=many"},
       {},
       "invalid value \"many\" for flag -driver-concurrency: parse error"},
      {{},
       {{"BRIDGE_DRIVER_CONCURRENCY", "0"}},
       "invalid value \"0\" for environment variable BRIDGE_DRIVER_CONCURRENCY: must be from 1 "
       "to 256"},
      {{},
       {{"BRIDGE_DRIVER_CONCURRENCY", "-4"}},
       "invalid value \"-4\" for environment variable BRIDGE_DRIVER_CONCURRENCY: parse error"},
  };
  ExpectRefused(cases, "  -driver-concurrency uint");
}

// The database: its connection string from the environment or the flag, never in the usage text
// (it may hold a password); its pool from 1 to 256 connections, 8 by default.
TEST(Options, DatabaseURLStaysOutOfTheUsageAndThePoolIsBounded) {
  // The password part is a distinctive text, so a search for a piece of it in the usage shows
  // whether the connection string was printed.
  const std::string url = "postgresql://app:pw-Secret-9@db/bridge";
  ParsedOptions p;
  ASSERT_FALSE(ParseOptions({}, EnvOf({{"BRIDGE_DATABASE_URL", url}}), &p));
  EXPECT_EQ(p.options.database_url, url);
  EXPECT_EQ(p.usage.find("pw-Secret"), std::string::npos) << p.usage;
  EXPECT_NE(p.usage.find("  -database-url string\n"), std::string::npos) << p.usage;
  // The value has an '=' of its own: the argument is split at the first one, so "host=/run/pg"
  // arrives whole. It also replaces the variable.
  EXPECT_EQ(MustParse({"--database-url=host=/run/pg"}, {{"BRIDGE_DATABASE_URL", url}})
                .options.database_url,
            "host=/run/pg");

  EXPECT_EQ(MustParse({}).options.database_pool_size, 8u);
  EXPECT_EQ(MustParse({"--database-pool-size=256"}, {{"BRIDGE_DATABASE_POOL_SIZE", "2"}})
                .options.database_pool_size,
            256u);
  const std::vector<Refusal> cases = {
      {{"--database-pool-size=0"},
       {},
       "invalid value \"0\" for flag -database-pool-size: must be from 1 to 256"},
      {{},
       {{"BRIDGE_DATABASE_POOL_SIZE", "257"}},
       "invalid value \"257\" for environment variable BRIDGE_DATABASE_POOL_SIZE: must be from 1 "
       "to 256"},
  };
  ExpectRefused(cases);
}

// The replica id and the claim timeouts: defaults, the environment for the id, the flags, and
// the bounds.
TEST(Options, ReplicaIDAndClaimTimeouts) {
  Options d = MustParse({}).options;
  EXPECT_EQ(d.replica_id, "");
  EXPECT_EQ(d.signing_claim_timeout, 10min);
  EXPECT_EQ(d.refund_claim_timeout, 10min);
  EXPECT_EQ(d.broadcast_lease, 1min);
  // 3s lies inside the bounds, while 24h and 1s sit exactly on them and must pass. The id contains
  // all four of the allowed punctuation characters.
  Options o = MustParse({"--signing-claim-timeout=3s", "--refund-claim-timeout=24h",
                         "--broadcast-lease=1s"},
                        {{"BRIDGE_REPLICA_ID", "host-1.pod_2:a"}})
                  .options;
  EXPECT_EQ(o.replica_id, "host-1.pod_2:a");
  EXPECT_EQ(o.signing_claim_timeout, 3s);
  EXPECT_EQ(o.refund_claim_timeout, 24h);
  EXPECT_EQ(o.broadcast_lease, 1s);
  EXPECT_EQ(MustParse({"--replica-id=b"}, {{"BRIDGE_REPLICA_ID", "a"}}).options.replica_id, "b");
  // 65 characters is one past the limit. For the durations the message holds the value as
  // FormatDuration writes it, not as typed, so the inputs are given in that same form.
  const std::vector<Refusal> cases = {
      {{"--replica-id=a b"},
       {},
       "invalid value \"a b\" for flag -replica-id (or BRIDGE_REPLICA_ID): letters, digits, '.', "
       "'_', '-', ':', at most 64"},
      {{"--replica-id=" + std::string(65, 'x')},
       {},
       "invalid value \"" + std::string(65, 'x') +
           "\" for flag -replica-id (or BRIDGE_REPLICA_ID): letters, digits, '.', '_', '-', ':', "
           "at most 64"},
      {{"--signing-claim-timeout=999ms"},
       {},
       "invalid value \"999ms\" for flag -signing-claim-timeout: must be from 1s to 24h"},
      {{"--refund-claim-timeout=0s"},
       {},
       "invalid value \"0s\" for flag -refund-claim-timeout: must be from 1s to 24h"},
      {{"--broadcast-lease=24h0m1s"},
       {},
       "invalid value \"24h0m1s\" for flag -broadcast-lease: must be from 1s to 24h"},
  };
  ExpectRefused(cases);
  // These call the check directly: 64 bytes still fit, and the empty id is refused here although
  // ParseOptions accepts it. The bytes of the accented letter fall outside the ASCII ranges.
  EXPECT_TRUE(ValidReplicaID(std::string(64, 'x')));
  EXPECT_FALSE(ValidReplicaID(""));
  EXPECT_FALSE(ValidReplicaID("é"));
}

TEST(Options, HelpIsItsOwnOutcome) {
  // No flag named h or help is registered, so Parse answers with ErrHelp; Is tells this outcome
  // from a real mistake without comparing texts.
  for (const char* h : {"-h", "--help", "-help"}) {
    ParsedOptions p;
    EXPECT_TRUE(ParseOptions({h}, EnvOf({}), &p).Is(ErrHelp)) << h;
  }
}

TEST(Options, UsageListsDefaultsButNeverTheToken) {
  ParsedOptions p;
  // The token comes from the environment, which is read before the flags are registered, so it
  // would appear as a default if it were not moved aside. The options must still hold it.
  ASSERT_FALSE(ParseOptions({}, EnvOf({{"BRIDGE_MPC_TOKEN", "s3cret-token"}}), &p));
  EXPECT_EQ(p.options.mpc_token, "s3cret-token");
  EXPECT_EQ(p.usage.find("s3cret"), std::string::npos);
  // Pins the layout that Usage writes: two spaces, the dash and name, the type, then a new line
  // with four spaces and a tab, and a string default in quotes.
  EXPECT_NE(p.usage.find("  -addr string\n    \tlisten address (default \":8080\")\n"),
            std::string::npos);
  EXPECT_NE(p.usage.find("  -mpc-timeout duration\n"), std::string::npos);
  EXPECT_NE(p.usage.find("(default 2m0s)"), std::string::npos);
}

}  // namespace
}  // namespace bridge
