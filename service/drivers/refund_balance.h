#pragma once
// The refund driver's balance query: the native balance in wei of an address on an EVM network,
// by one "eth_getBalance" JSON-RPC call at "latest".
//
// Endpoint: the override for the network when non-empty, else the built-in endpoint table; none:
// "no RPC URL configured for network %s". Errors: the transport's error unchanged; a non-2xx
// status "eth_getBalance HTTP %d: %s" (body cut to 200 bytes plus "…"); an undecodable answer
// "decode balance: %w"; an "error" object "eth_getBalance rpc %d: %s"; a result that is not a hex
// quantity "balance: invalid hex %q" (the result as received); an answer with neither a result
// nor an error "decode balance: answer has no result".
//
// Thread safety: a BalanceQuery is immutable after construction; Fetch may run on any thread.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "internal/httpc/client.h"
#include "internal/txassembler/big_int.h"

namespace bridge {

// Reads the native balance in wei of an address on a network.
// Thread safety: implementations allow Fetch from any thread.
class BalanceReader {
 public:
  virtual ~BalanceReader() = default;
  virtual core::Result<txassembler::BigInt> Fetch(const core::Context& ctx,
                                                  std::string_view network,
                                                  std::string_view address) const = 0;
};

class BalanceQuery final : public BalanceReader {
 public:
  // `overrides` take precedence over `endpoints` (entries with an empty URL are ignored).
  // REQUIRES: `http` is not null.
  BalanceQuery(std::shared_ptr<const httpc::Client> http,
               std::map<std::string, std::string> overrides,
               std::map<std::string, std::string> endpoints);

  core::Result<txassembler::BigInt> Fetch(const core::Context& ctx, std::string_view network,
                                          std::string_view address) const override;

 private:
  const std::shared_ptr<const httpc::Client> http_;
  const std::map<std::string, std::string> overrides_;
  const std::map<std::string, std::string> endpoints_;
};

}  // namespace bridge
