/*
 * Wraps a shared signing client as an MPCSigner, so that callers hold only the interface while
 * each request and its result pass through unchanged.
 */
#include "service/drivers/mpc_signer.h"

#include <utility>

namespace bridge {
namespace {

class ClientSigner final : public MPCSigner {
 public:
  explicit ClientSigner(std::shared_ptr<const mchain::Client> client)
      : client_(std::move(client)) {}
  core::Result<mchain::SignResult> SignForWallet(const core::Context& ctx,
                                                 std::string_view wallet_id,
                                                 std::string_view message_hex) const override {
    return client_->SignForWallet(ctx, wallet_id, message_hex);
  }

 private:
  const std::shared_ptr<const mchain::Client> client_;
};

}  // namespace

std::shared_ptr<const MPCSigner> NewMPCSigner(std::shared_ptr<const mchain::Client> client) {
  // SignForWallet uses the client without a check, so a null one has to be caught here, before a
  // signer exists.
  if (client == nullptr) core::Fatal("Assert failed: MPC signer without a client");
  return std::make_shared<ClientSigner>(std::move(client));
}

}  // namespace bridge
