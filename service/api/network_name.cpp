/*
 * Refuses a name of the wrong form itself and passes a well-formed one to checkCatalogueNetwork,
 * whose verdict it returns unchanged.
 */
#include "service/api/network_name.h"

#include <string>

#include "service/api/swaps_handler.h"

namespace bridge {

bool isNetworkInternalName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNetworkNameLength) return false;
  for (unsigned char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::optional<errorAnswer> checkNetworkName(const Config& cfg, std::string_view field,
                                            std::string_view name) {
  // The form is checked first, so the catalogue lookup below gets only short upper-case ASCII
  // names. This answer names the field but never repeats the refused text.
  if (!isNetworkInternalName(name)) {
    return errorAnswer{
        400, apiError{"invalid_network",
                      std::string(field) + " must be a network internal name: 1 to " +
                          std::to_string(kMaxNetworkNameLength) +
                          " upper-case letters, digits or \"_\" (e.g. ETHEREUM_MAINNET)"}};
  }
  return checkCatalogueNetwork(cfg, field, name);
}

}  // namespace bridge
