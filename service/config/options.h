#pragma once
// The service's command-line options, with environment variables as defaults.
//
// An environment variable, when non-empty, replaces the built-in default; a flag on the command
// line overrides both. Durations and booleans have no environment variable.
//
// Thread safety: built once by the main thread during start-up, read-only afterwards.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "internal/mchain/identity.h"
#include "internal/txassembler/networks.h"

namespace bridge {

// The most I/O threads the web layer may be given (--io-threads).
inline constexpr uint64_t kMaxIOThreads = 64;

// The web layer's own default number of I/O threads: the hardware threads, at most 4.
uint64_t DefaultIOThreads();

// The most swaps one driver may work on at once (--driver-concurrency).
inline constexpr uint64_t kMaxDriverConcurrency = 256;

// The most connections the PostgreSQL store may open (--database-pool-size).
inline constexpr uint64_t kMaxDatabasePoolSize = 256;

// The bounds of --replica-id and of the claim timeouts.
inline constexpr size_t kMaxReplicaIDBytes = 64;
inline constexpr core::Duration kMinClaimTimeout = std::chrono::seconds(1);
inline constexpr core::Duration kMaxClaimTimeout = std::chrono::hours(24);

// Whether `id` is a well-formed replica id (see Options::replica_id); empty is not.
bool ValidReplicaID(std::string_view id);

struct Options {
  std::string config = "/etc/bridge/networks.yaml";
  std::string addr = ":8080";
  // Threads running the web layer's network I/O, from 1 to kMaxIOThreads.
  uint64_t io_threads = DefaultIOThreads();
  std::string backend;
  std::string bchain_url;
  core::Duration bchain_timeout = std::chrono::seconds(10);
  std::string mpc_url;
  core::Duration mpc_timeout = std::chrono::seconds(120);
  std::string mpc_token;  // a secret: never logged, never answered
  std::string mpc_identity_file;
  std::string mpc_org_id = "bridge";
  // The 16-byte label of the token derivation from the identity file (a deployment setting).
  std::string mpc_derivation_label = std::string(mchain::kDefaultDerivationLabel);
  // The operator credential of the administrative routes: the token itself (a secret: never
  // logged, never answered, never shown in the usage text) or, better, a file holding it.
  std::string admin_token;
  std::string admin_token_file;
  core::Duration deposit_check_timeout = std::chrono::seconds(10);
  bool disable_deposit_check = false;
  std::string source_rpc_overrides;
  core::Duration deposit_watcher_interval = std::chrono::seconds(15);
  bool disable_deposit_watcher = false;
  core::Duration signing_interval = std::chrono::seconds(10);
  bool disable_signing_driver = false;
  core::Duration broadcast_interval = std::chrono::seconds(5);
  bool disable_broadcast_driver = false;
  core::Duration broadcast_timeout = std::chrono::seconds(15);
  // Blocks, the receipt's own included, that must hold a successful payout before its swap is
  // "completed"; at least 1.
  uint64_t payout_confirmations = 1;
  core::Duration refund_interval = std::chrono::seconds(15);
  core::Duration refund_after = std::chrono::seconds(90);
  bool disable_refund_driver = false;
  // How many swaps each driver works on at once, from 1 (one after another) to
  // kMaxDriverConcurrency.
  uint64_t driver_concurrency = 16;
  std::string static_dir;
  std::string data_dir;
  // A PostgreSQL connection string; when set, swaps are kept in that database. It may hold a
  // password: never logged, never answered, never shown in the usage text.
  std::string database_url;
  // The most connections to that database at once, from 1 to kMaxDatabasePoolSize.
  uint64_t database_pool_size = 8;
  std::string release_wallets_file;
  // This process's name among the replicas sharing a database, recorded with every claim it
  // takes; empty: a random one made at start. At most kMaxReplicaIDBytes of letters, digits and
  // ".", "_", "-", ":"; unique among the running replicas.
  std::string replica_id;
  // How old a claim or lease may get before another process (or this one) takes it over, from
  // kMinClaimTimeout to kMaxClaimTimeout.
  core::Duration signing_claim_timeout = std::chrono::minutes(10);
  core::Duration refund_claim_timeout = std::chrono::minutes(10);
  core::Duration broadcast_lease = std::chrono::minutes(1);
  // The most swaps one list answer carries (also when the client asks for more or sets no
  // limit); 0 lifts the bound.
  uint64_t list_max = 1000;
  std::string profile = "classical-compat";
  // Chain ids of the maker's and the sister networks (deployment settings).
  uint64_t orvo_testnet_chain_id = txassembler::kDefaultOrvoTestnetChainID;
  uint64_t orvo_mainnet_chain_id = txassembler::kDefaultOrvoMainnetChainID;
  uint64_t brell_testnet_chain_id = txassembler::kDefaultBrellTestnetChainID;
  uint64_t brell_mainnet_chain_id = txassembler::kDefaultBrellMainnetChainID;
  bool version = false;
};

// Reads an environment variable; the service passes ::getenv, tests pass a table.
using Getenv = std::function<const char*(const char*)>;

struct ParsedOptions {
  Options options;
  std::string usage;  // the usage text, for -h and for a malformed command line
};

// Parses `args` (without the program name) over the environment defaults. On failure the error
// is the parser's (ErrHelp for -h/-help) and `usage` is still filled in.
core::Error ParseOptions(const std::vector<std::string>& args, const Getenv& getenv,
                         ParsedOptions* out);

}  // namespace bridge
