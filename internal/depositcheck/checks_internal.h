#pragma once
// One balance check per address family. Each takes the resolved endpoint URL and answers as
// Client::Check does. Private to depositcheck.
//
// Thread safety: pure functions over their arguments.
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "internal/depositcheck/client.h"

namespace depositcheck::internal {

// Native coin ("eth_getBalance") or ERC-20 token ("eth_call" of balanceOf) by the registry.
core::Result<bool> CheckEVM(const Client& c, const core::Context& ctx, const std::string& url,
                            const CheckParams& p);
// Confirmed funded minus spent satoshis from GET <base>/address/<address>.
core::Result<bool> CheckBitcoin(const Client& c, const core::Context& ctx, std::string_view base,
                                const CheckParams& p);
// Lamports from JSON-RPC "getBalance".
core::Result<bool> CheckSolana(const Client& c, const core::Context& ctx, const std::string& url,
                               const CheckParams& p);
// Nanotons from GET <base>/getAddressBalance?address=<address>.
core::Result<bool> CheckTON(const Client& c, const core::Context& ctx, std::string_view base,
                            const CheckParams& p);

// `base` without its trailing "/" characters.
std::string_view TrimTrailingSlash(std::string_view base);
// `s` with every byte outside A-Z a-z 0-9 "-" "_" "~" written as %XX, so that an address is
// always exactly one path segment or one query value.
std::string EscapeComponent(std::string_view s);

}  // namespace depositcheck::internal
