#pragma once
// What the signing and refund drivers need from the threshold-signing service: one signature of a
// hex message by a named wallet.
//
// Thread safety: implementations are safe for concurrent use (both drivers share one).
#include <memory>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "internal/mchain/client.h"
#include "internal/mchain/wallet.h"

namespace bridge {

class MPCSigner {
 public:
  virtual ~MPCSigner() = default;
  // The signature of `message_hex` by wallet `wallet_id`, exactly as the service returned it.
  virtual core::Result<mchain::SignResult> SignForWallet(const core::Context& ctx,
                                                         std::string_view wallet_id,
                                                         std::string_view message_hex) const = 0;
};

// The signer over the service's signing client. REQUIRES: `client` is not null.
std::shared_ptr<const MPCSigner> NewMPCSigner(std::shared_ptr<const mchain::Client> client);

}  // namespace bridge
