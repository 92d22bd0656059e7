/*
 * Compares text sizes and list limits with fixed or configured bounds, keeping no state between
 * calls.
 */
#include "service/api/swap_limits.h"

#include <string>
#include <string_view>
#include <utility>

namespace bridge {

std::optional<errorAnswer> checkSwapFieldLengths(const createSwapReq& req) {
  const std::pair<std::string_view, const std::string*> kFields[] = {
      {"source_asset", &req.SourceAsset},
      {"destination_asset", &req.DestinationAsset},
      {"destination_address", &req.DestinationAddress},
      {"sender", &req.Sender},
      {"app_name", &req.AppName},
  };
  for (const auto& [name, value] : kFields) {
    // The name picks the bound, so a field added to kFields without a case here gets the asset
    // bound of 32 bytes.
    const size_t max = name == "app_name"                                  ? kMaxAppNameLength
                       : name == "sender" || name == "destination_address" ? kMaxAddressLength
                                                                           : kMaxAssetLength;
    if (value->size() > max) {
      return errorAnswer{400, apiError{"field_too_long", std::string(name) + " must be at most " +
                                                             std::to_string(max) + " bytes"}};
    }
  }
  return std::nullopt;
}

int boundedListLimit(int requested, int list_max) {
  // With no bound, a request for 0 stays 0, which means no limit; with 1000, both 0 and 1001
  // become 1000.
  if (list_max <= 0) return requested;
  if (requested <= 0 || requested > list_max) return list_max;
  return requested;
}

}  // namespace bridge
