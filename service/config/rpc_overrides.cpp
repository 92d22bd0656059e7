/*
 * Cuts the option text at commas, trims each part and splits it into a map entry; the first
 * malformed part ends the parse with an error, dropping pairs already read.
 */
#include "service/config/rpc_overrides.h"

#include "core/strings.h"

namespace bridge {

core::Result<std::optional<std::map<std::string, std::string>>> parseRPCOverrides(
    std::string_view text) {
  text = core::TrimSpace(text);
  if (text.empty()) return std::optional<std::map<std::string, std::string>>();
  std::map<std::string, std::string> out;
  while (true) {
    size_t comma = text.find(',');
    std::string_view part = core::TrimSpace(text.substr(0, comma));
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || eq == 0 || eq == part.size() - 1) {
        return core::Fail(
            core::New("malformed override " + core::Quote(part) + " (want NETWORK=URL)"));
      }
      std::string_view network = core::TrimSpace(part.substr(0, eq));
      std::string_view url = core::TrimSpace(part.substr(eq + 1));
      if (network.empty() || url.empty()) {
        return core::Fail(
            core::New("malformed override " + core::Quote(part) + " (empty network or URL)"));
      }
      out[std::string(network)] = std::string(url);
    }
    // Must come before the advance: npos + 1 wraps to 0, which would parse the last part forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

}  // namespace bridge
