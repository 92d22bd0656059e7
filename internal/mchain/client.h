#pragma once
// The client of the external threshold-signature (MPC) signing service: it mints wallets
// (deposit and release addresses) and signs hex messages with a named wallet. The service never
// hands out keys; this process never holds any.
//
// Protocol: POST <APIURL without trailing "/">/keygen with {"org_id":…,"wallet_id":…} and
// POST …/sign with {"message":…,"org_id":…,"wallet_id":…}; headers "Content-Type" and "Accept"
// "application/json", and "Authorization: Bearer <Token>" only when Token is non-empty. Each
// call runs under a deadline of Timeout (120 s when not positive) derived from the caller's
// context. No retries happen here.
//
// Errors: see errors.h. core::Canceled and core::DeadlineExceeded are returned unwrapped.
//
// Secrecy: the bearer token never appears in an error text or a log line. The client writes it
// only into the Authorization header; any echo of it in an answer body is replaced by
// "[REDACTED]" before the body is quoted in an error.
//
// Thread safety: after its fields are set, a Client is read-only and may be shared by any number
// of threads (HTTP handlers, the signing and refund drivers). `Clock`, when set, must be safe to
// call from several threads. REQUIRES: the fields are not changed while calls are in flight.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "internal/httpc/client.h"
#include "internal/mchain/errors.h"
#include "internal/mchain/wallet.h"
#include "internal/mchain/wallet_ids.h"
#include "log/logger.h"

namespace mchain {

inline constexpr std::chrono::seconds kDefaultTimeout{120};
inline constexpr std::string_view kDefaultOrgID = "bridge";

struct Client {
  std::string APIURL;                   // base URL of the signing service; empty: not configured
  std::string Token;                    // bearer token; empty: no Authorization header
  std::string OrgID;                    // tenant identifier used when a call does not pass its own
  std::chrono::nanoseconds Timeout{0};  // per request; <= 0 means kDefaultTimeout
  // The HTTP client to send with; null: httpc::DefaultClient().
  std::shared_ptr<const httpc::Client> HTTPClient;
  // The current time for wallet ids; empty: core::Now.
  core::Clock Clock;
  // Debug lines about each call (operation, path, status, duration, error); noop by default.
  logging::Logger Log;
  // Keeps the wallet ids this client mints distinct (wallet_ids.h); copies of a client share it.
  std::shared_ptr<WalletIDSequence> WalletIDs = std::make_shared<WalletIDSequence>();

  // Mints a wallet for `network` under tenant `org_id` and returns its id and the address of the
  // network's family. The id asked for is new for this client even when calls share a
  // millisecond (WalletIDs). Errors: MPCError (op "keygen"), ErrSubstrateNotImplemented for "dot"
  // networks (before any request), the context sentinels.
  core::Result<Wallet> KeygenForDepositWithOrg(const core::Context& ctx, std::string_view network,
                                               std::string_view org_id) const;

  // SignForWalletWithOrg with the client's own OrgID.
  core::Result<SignResult> SignForWallet(const core::Context& ctx, std::string_view wallet_id,
                                         std::string_view message_hex) const;

  // Has the service sign `message_hex` (passed through unchanged) with wallet `wallet_id`.
  // Errors: MPCError (op "sign"), the context sentinels.
  core::Result<SignResult> SignForWalletWithOrg(const core::Context& ctx,
                                                std::string_view wallet_id,
                                                std::string_view message_hex,
                                                std::string_view org_id) const;
};

// "bridge-" + lower-case network + "-" + Unix milliseconds of `now`.
std::string buildWalletID(std::string_view network, const core::Time& now);

}  // namespace mchain
