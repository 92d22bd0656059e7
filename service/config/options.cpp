/*
 * Builds the service's settings from built-in defaults, environment variables and command-line
 * flags. ParseOptions resets the caller's Options, overlays the environment, registers flags that
 * write into the same fields, renders the usage text and only then reports errors or parses the
 * arguments. That order matters: flags capture their defaults on registration, so the environment
 * has to be read first, and the usage has to be ready before the first return. The bounded numbers
 * are checked once for the environment and again after the flags, so that the message can name the
 * source.
 */
#include "service/config/options.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "core/strings.h"
#include "service/config/flags.h"

namespace bridge {

// hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1. A
// 2-thread machine gets 2, a 16-thread one 4.
uint64_t DefaultIOThreads() {
  return std::clamp<uint64_t>(std::thread::hardware_concurrency(), 1, 4);
}

// Length is counted in bytes and characters are compared with ASCII ranges, so the outcome does
// not depend on the locale and non-ASCII text is refused. A caller that allows an empty id has to
// test for that first, as ParseOptions does.
bool ValidReplicaID(std::string_view id) {
  if (id.empty() || id.size() > kMaxReplicaIDBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == ':';
  });
}

// Errors found in the environment are held back until the usage text exists; those of the
// arguments are returned as they occur. On failure `out` keeps whatever was set up to then, since
// the flags write straight into it.
core::Error ParseOptions(const std::vector<std::string>& args, const Getenv& getenv,
                         ParsedOptions* out) {
  Options& o = out->options;
  // Starts from the built-in defaults, so a ParsedOptions used for an earlier call carries no
  // option over.
  o = Options{};
  auto env = [&](const char* name, std::string* target) {
    // An unset and an empty variable are treated alike. The text is copied at once, so the pointer
    // from getenv need not outlive this call.
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') *target = v;
  };
  // The two tokens and the database URL are read like any other text here; they are kept out of
  // the usage text further down, when their flags are registered.
  env("BRIDGE_CONFIG", &o.config);
  env("BRIDGE_ADDR", &o.addr);
  env("BRIDGE_BACKEND_URL", &o.backend);
  env("BRIDGE_BCHAIN_URL", &o.bchain_url);
  env("BRIDGE_MPC_URL", &o.mpc_url);
  env("BRIDGE_MPC_TOKEN", &o.mpc_token);
  env("BRIDGE_MPC_IDENTITY_FILE", &o.mpc_identity_file);
  env("BRIDGE_MPC_ORG_ID", &o.mpc_org_id);
  env("BRIDGE_MPC_DERIVATION_LABEL", &o.mpc_derivation_label);
  env("BRIDGE_ADMIN_TOKEN", &o.admin_token);
  env("BRIDGE_ADMIN_TOKEN_FILE", &o.admin_token_file);
  env("BRIDGE_SOURCE_RPC_OVERRIDES", &o.source_rpc_overrides);
  env("BRIDGE_STATIC_DIR", &o.static_dir);
  env("BRIDGE_DATA_DIR", &o.data_dir);
  env("BRIDGE_DATABASE_URL", &o.database_url);
  env("BRIDGE_RELEASE_WALLETS_FILE", &o.release_wallets_file);
  env("BRIDGE_PROFILE", &o.profile);
  env("BRIDGE_REPLICA_ID", &o.replica_id);

  // A chain id from the environment must be a decimal number; a malformed one is reported like a
  // malformed flag value.
  std::vector<std::string> env_errors;
  // Leaves the target at its default on a malformed value. A range check that follows the call
  // then sees a valid default and adds no second error: BRIDGE_IO_THREADS="four" yields the parse
  // error alone.
  auto env_uint = [&](const char* name, uint64_t* target) {
    const char* v = getenv(name);
    if (v == nullptr || *v == '\0') return;
    std::string_view text(v);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) {
      env_errors.push_back("invalid value " + core::Quote(text) + " for environment variable " +
                           name + ": parse error");
      return;
    }
    *target = n;
  };
  env_uint("BRIDGE_ORVO_TESTNET_CHAIN_ID", &o.orvo_testnet_chain_id);
  env_uint("BRIDGE_ORVO_MAINNET_CHAIN_ID", &o.orvo_mainnet_chain_id);
  env_uint("BRIDGE_BRELL_TESTNET_CHAIN_ID", &o.brell_testnet_chain_id);
  env_uint("BRIDGE_BRELL_MAINNET_CHAIN_ID", &o.brell_mainnet_chain_id);
  // The I/O thread count and the drivers' concurrency are bounded wherever they come from; an
  // out-of-range value is reported like a malformed one.
  auto in_range = [](uint64_t v, uint64_t max) { return v >= 1 && v <= max; };
  auto range_error = [](uint64_t v, uint64_t max, std::string_view source) {
    return "invalid value " + core::Quote(std::to_string(v)) + " for " + std::string(source) +
           ": must be from 1 to " + std::to_string(max);
  };
  env_uint("BRIDGE_LIST_MAX", &o.list_max);
  env_uint("BRIDGE_PAYOUT_CONFIRMATIONS", &o.payout_confirmations);
  // Reads o.payout_confirmations when called, not when defined, so the one lambda reports the
  // environment's value here and the flag's value after Parse.
  auto confirmations_error = [&](std::string_view source) {
    return "invalid value " + core::Quote(std::to_string(o.payout_confirmations)) + " for " +
           std::string(source) + ": must be at least 1";
  };
  if (o.payout_confirmations == 0) {
    env_errors.push_back(confirmations_error("environment variable BRIDGE_PAYOUT_CONFIRMATIONS"));
  }
  env_uint("BRIDGE_IO_THREADS", &o.io_threads);
  if (!in_range(o.io_threads, kMaxIOThreads)) {
    env_errors.push_back(
        range_error(o.io_threads, kMaxIOThreads, "environment variable BRIDGE_IO_THREADS"));
  }
  env_uint("BRIDGE_DATABASE_POOL_SIZE", &o.database_pool_size);
  if (!in_range(o.database_pool_size, kMaxDatabasePoolSize)) {
    env_errors.push_back(range_error(o.database_pool_size, kMaxDatabasePoolSize,
                                     "environment variable BRIDGE_DATABASE_POOL_SIZE"));
  }
  env_uint("BRIDGE_DRIVER_CONCURRENCY", &o.driver_concurrency);
  if (!in_range(o.driver_concurrency, kMaxDriverConcurrency)) {
    env_errors.push_back(range_error(o.driver_concurrency, kMaxDriverConcurrency,
                                     "environment variable BRIDGE_DRIVER_CONCURRENCY"));
  }

  // Built after the environment is read, so a default shown in the usage is the value in effect
  // without the flag: with BRIDGE_ADDR=":7000" the text says (default ":7000"). The flags point
  // into `out`, which outlives this local FlagSet.
  FlagSet fs("bridge");
  fs.String("config", &o.config, "path to networks.yaml");
  fs.String("addr", &o.addr, "listen address");
  // The bounds 64 and 4 are typed into this text and have to change together with kMaxIOThreads
  // and DefaultIOThreads.
  fs.Uint64("io-threads", &o.io_threads,
            "threads running the web layer's network I/O, from 1 to 64; the default is the "
            "machine's hardware threads, at most 4; env BRIDGE_IO_THREADS");
  fs.String("backend", &o.backend,
            "legacy Node backend URL for proxied routes (empty disables proxy)");
  fs.String("bchain-url", &o.bchain_url,
            "base URL of the bridge chain's JSON-RPC node (empty disables /v1/bridge/info)");
  fs.Duration("bchain-timeout", &o.bchain_timeout, "per-request timeout for bchain RPC calls");
  fs.String("mpc-url", &o.mpc_url,
            "base URL of the MPC signing service (required for use_deposit_address=true; empty "
            "disables keygen, signing and refunds)");
  fs.Duration("mpc-timeout", &o.mpc_timeout, "per-request timeout for MPC signing-service calls");
  // The token's current value must not reach the usage text: it is a secret.
  std::string token_default;
  // String records the target's value as the default text, so the token is moved aside while the
  // flag is registered: the recorded default is empty and Usage prints none. It has to be put back
  // afterwards, or a token given only by the environment would be lost. Putting it back before the
  // String call would print it.
  std::swap(token_default, o.mpc_token);
  fs.String("mpc-token", &o.mpc_token,
            "bearer token sent to the MPC signing service (or derive it from "
            "--mpc-identity-file); env BRIDGE_MPC_TOKEN");
  o.mpc_token = std::move(token_default);
  fs.String("mpc-identity-file", &o.mpc_identity_file,
            "path of a node identity JSON file from which the MPC bearer token is derived when "
            "--mpc-token is empty (local development)");
  fs.String("mpc-org-id", &o.mpc_org_id,
            "Tenant identifier the MPC daemon multiplexes keygen by. Default \"bridge\".");
  fs.String("mpc-derivation-label", &o.mpc_derivation_label,
            "16-byte label of the bearer-token derivation from --mpc-identity-file");
  // The same for the operator token.
  std::string admin_default;
  std::swap(admin_default, o.admin_token);
  fs.String("admin-token", &o.admin_token,
            "bearer token operators present (Authorization: Bearer) on the /admin routes; prefer "
            "--admin-token-file; env BRIDGE_ADMIN_TOKEN. Without a token every /admin request is "
            "refused");
  // The flag keeps a pointer to o.admin_token, not a copy of its text, so restoring the value here
  // leaves --admin-token able to replace it later.
  o.admin_token = std::move(admin_default);
  fs.String("admin-token-file", &o.admin_token_file,
            "path of a file holding the /admin bearer token (one trailing newline ignored); env "
            "BRIDGE_ADMIN_TOKEN_FILE");
  // Durations are stored as parsed; of all of them, just the two claim timeouts and the broadcast
  // lease are bounded after Parse.
  fs.Duration("deposit-check-timeout", &o.deposit_check_timeout,
              "per-request timeout for the /v1/bridge/check-deposit ops endpoint (source-chain RPC "
              "poll)");
  fs.Bool("disable-deposit-check", &o.disable_deposit_check,
          "disable the /v1/bridge/check-deposit ops endpoint entirely (default: enabled)");
  fs.String("source-rpc-overrides", &o.source_rpc_overrides,
            "comma-separated NETWORK=URL pairs that replace the built-in source-chain RPC "
            "endpoints");
  fs.Duration("deposit-watcher-interval", &o.deposit_watcher_interval,
              "poll cadence for the deposit watcher (background loop that advances swaps from "
              "user_deposit_pending → bridge_transfer_pending). Set <= 0 to use the default 15s.");
  fs.Bool("disable-deposit-watcher", &o.disable_deposit_watcher,
          "disable the background deposit watcher entirely. Swaps will then never advance state "
          "automatically — useful for tests + manual operation.");
  fs.Duration("signing-interval", &o.signing_interval,
              "poll cadence for the MPC signing driver (background loop that drives swaps from "
              "bridge_transfer_pending through MPC signing → broadcasting).");
  fs.Bool("disable-signing-driver", &o.disable_signing_driver,
          "disable the background MPC signing driver. Swaps in bridge_transfer_pending will then "
          "stall — useful when no MPC cluster is reachable.");
  fs.Duration("broadcast-interval", &o.broadcast_interval,
              "poll cadence for the broadcast driver (final stage: push signed raw destination txs "
              "onto the destination chain RPC, follow them until mined, advance to completed).");
  fs.Bool("disable-broadcast-driver", &o.disable_broadcast_driver,
          "disable the background broadcast driver. Swaps in broadcasting will then stall — "
          "useful when destination chains are unreachable.");
  fs.Duration("broadcast-timeout", &o.broadcast_timeout,
              "per-request timeout for destination-chain RPC broadcasts (eth_sendRawTransaction "
              "etc.).");
  fs.Uint64("payout-confirmations", &o.payout_confirmations,
            "confirmations a payout's receipt needs before its swap is completed: 1 is the "
            "receipt's own block, at least 1; a payout stays in broadcasting until then; env "
            "BRIDGE_PAYOUT_CONFIRMATIONS");
  fs.Duration("refund-interval", &o.refund_interval,
              "poll cadence for the refund driver (background loop that sweeps a stuck deposit "
              "back to the original sender when destination broadcast can't land).");
  fs.Duration("refund-after", &o.refund_after,
              "time since a swap's last broadcast error after which the refund driver reverts a "
              "swap stuck at broadcasting with insufficient-funds errors");
  fs.Bool("disable-refund-driver", &o.disable_refund_driver,
          "disable the background refund driver entirely. Swaps stuck at broadcasting will then "
          "never auto-revert — useful when the source chain is unreachable or operators want "
          "manual control.");
  // The upper bound in this text comes from kMaxDriverConcurrency, so changing the constant
  // updates the help, the check and the error message together.
  fs.Uint64("driver-concurrency", &o.driver_concurrency,
            "how many swaps each background driver works on at once, from 1 (one after another) "
            "to " +
                std::to_string(kMaxDriverConcurrency) +
                "; one sender's payouts still get their nonces and go out in order; env "
                "BRIDGE_DRIVER_CONCURRENCY");
  fs.String("static", &o.static_dir, "override embedded SPA from disk");
  fs.String("data-dir", &o.data_dir,
            "data directory, made (mode 0700) when missing; for now it holds only the release "
            "wallet file: swaps are kept in process memory and lost on restart");
  // The connection string may hold a password: its current value stays out of the usage text.
  std::string database_default;
  // Emptied for the registration like the tokens. The whole string is hidden, not just a password
  // in it, so the usage shows no database default even when BRIDGE_DATABASE_URL is set.
  std::swap(database_default, o.database_url);
  fs.String("database-url", &o.database_url,
            "PostgreSQL connection string (keyword=value or postgresql://…); when set, swaps are "
            "kept in that database, which several service processes may share; prefer a "
            "password file (passfile=) or PGPASSWORD to a password in the string; env "
            "BRIDGE_DATABASE_URL");
  o.database_url = std::move(database_default);
  fs.Uint64("database-pool-size", &o.database_pool_size,
            "the most connections to the --database-url database at once, from 1 to " +
                std::to_string(kMaxDatabasePoolSize) + "; env BRIDGE_DATABASE_POOL_SIZE");
  fs.String("release-wallets-file", &o.release_wallets_file,
            "path to a JSON file that persists per-destination-network release wallets (the "
            "long-lived MPC addresses that pay out settlements). When set, the bridge mints a "
            "release wallet on first need and reuses it across restarts. When empty AND "
            "--data-dir is set, defaults to <data-dir>/release-wallets.json. When empty AND "
            "--data-dir is empty, runs in-memory — every restart re-mints and any liquidity at "
            "the old address is stranded. Required for prod.");
  // The limit of 64 and the character list are repeated in this text, and the characters again in
  // the error message below; a change to ValidReplicaID or kMaxReplicaIDBytes has to reach them.
  fs.String("replica-id", &o.replica_id,
            "this process's name among the service processes sharing one --database-url "
            "database, recorded with every claim it takes (letters, digits, '.', '_', '-', ':', "
            "at most 64); unique among the running replicas; empty: a random one made at start "
            "(and logged); env BRIDGE_REPLICA_ID");
  fs.Duration("signing-claim-timeout", &o.signing_claim_timeout,
              "how old a signing claim may get before it counts as abandoned and the swap is "
              "signed again (by this or another replica), from 1s to 24h");
  fs.Duration("refund-claim-timeout", &o.refund_claim_timeout,
              "how old a refund claim without a recorded refund may get before it counts as "
              "abandoned and is taken again, from 1s to 24h");
  fs.Duration("broadcast-lease", &o.broadcast_lease,
              "how long the broadcast driver's lease on a payout it is sending lasts (no refund "
              "and no other replica touches the swap meanwhile); keep it well above "
              "--broadcast-timeout; from 1s to 24h");
  fs.Uint64("list-max", &o.list_max,
            "the most swaps one GET /v1/bridge/swaps answer carries, also when the client asks "
            "for more or sets no limit; 0 lifts the bound; env BRIDGE_LIST_MAX");
  fs.String("profile", &o.profile, "bridge security profile: strict-pq | classical-compat");
  // Only sets a field: the caller has to act on it, and the checks after Parse still run when it
  // is given.
  fs.Bool("version", &o.version, "print version and exit");
  fs.Uint64("orvo-testnet-chain-id", &o.orvo_testnet_chain_id, "chain id of ORVO_TESTNET");
  fs.Uint64("orvo-mainnet-chain-id", &o.orvo_mainnet_chain_id, "chain id of ORVO_MAINNET");
  fs.Uint64("brell-testnet-chain-id", &o.brell_testnet_chain_id, "chain id of BRELL_TESTNET");
  fs.Uint64("brell-mainnet-chain-id", &o.brell_mainnet_chain_id, "chain id of BRELL_MAINNET");
  // Rendered before either kind of error can be returned, so the caller has the text to print on
  // every outcome. Parse does not alter it, as the defaults were recorded on registration.
  out->usage = fs.Usage() +
               "\nSIGINT or SIGTERM stops the service in order (requests get up to 10s); a second "
               "one exits at once.\nExit status: 0 after an orderly stop, 1 after a start-up or "
               "listener failure, 2 for a malformed command line, 3 when a second termination "
               "signal cut the stop short.\n";
  // A bad environment value wins over the arguments: with BRIDGE_IO_THREADS=0, both --io-threads=2
  // and -h end in the environment's error. Of several errors the first found is returned, in the
  // order of the reads above.
  if (!env_errors.empty()) return core::New(env_errors.front());
  if (core::Error err = fs.Parse(args)) return err;
  // Parse accepts any 64-bit number, so the bounds are tested again. The environment's value
  // passed the same test earlier, hence an out-of-range value here came from the flag, which the
  // message names.
  if (!in_range(o.io_threads, kMaxIOThreads)) {
    return core::New(range_error(o.io_threads, kMaxIOThreads, "flag -io-threads"));
  }
  if (!in_range(o.driver_concurrency, kMaxDriverConcurrency)) {
    return core::New(
        range_error(o.driver_concurrency, kMaxDriverConcurrency, "flag -driver-concurrency"));
  }
  if (o.payout_confirmations == 0) {
    return core::New(confirmations_error("flag -payout-confirmations"));
  }
  if (!in_range(o.database_pool_size, kMaxDatabasePoolSize)) {
    return core::New(
        range_error(o.database_pool_size, kMaxDatabasePoolSize, "flag -database-pool-size"));
  }
  // Checked once, after both sources were applied, so the message names the flag and the variable.
  // Empty is let through because it asks for a generated id, while ValidReplicaID refuses it.
  if (!o.replica_id.empty() && !ValidReplicaID(o.replica_id)) {
    return core::New("invalid value " + core::Quote(o.replica_id) +
                     " for flag -replica-id (or BRIDGE_REPLICA_ID): letters, digits, '.', '_', "
                     "'-', ':', at most " +
                     std::to_string(kMaxReplicaIDBytes));
  }
  const std::pair<core::Duration, const char*> timeouts[] = {
      {o.signing_claim_timeout, "signing-claim-timeout"},
      {o.refund_claim_timeout, "refund-claim-timeout"},
      {o.broadcast_lease, "broadcast-lease"},
  };
  for (const auto& [d, name] : timeouts) {
    // Both ends are allowed: 1s and 24h pass, 999ms and 24h0m1s do not. The message spells the
    // bounds out, so it has to change together with kMinClaimTimeout and kMaxClaimTimeout.
    if (d < kMinClaimTimeout || d > kMaxClaimTimeout) {
      return core::New("invalid value " + core::Quote(core::FormatDuration(d)) + " for flag -" +
                       name + ": must be from 1s to 24h");
    }
  }
  return {};
}

}  // namespace bridge
