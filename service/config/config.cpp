// Loading the catalogue file: the built-in fallback and the bounded file read. The YAML schema is
// in config_yaml.cpp.
#include "service/config/config.h"

#include <optional>

#include "core/file.h"

namespace bridge {
namespace {

// The bytes of the file at `path`; nullopt when no file exists there. At most
// kMaxConfigFileBytes are accepted, so a huge file (or an endless one such as a device) is
// refused.
core::Result<std::optional<std::string>> ReadConfigFile(const std::string& path) {
  auto bytes = core::ReadFile(path, kMaxConfigFileBytes);
  if (!bytes) {
    if (bytes.error().Is(core::ErrFileNotFound)) return std::optional<std::string>();
    return core::Fail(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

Config BuiltinConfig() {
  Config cfg;
  cfg.Brand.Name = "Orvo Bridge";
  cfg.Brand.Title = "Orvo Bridge";
  cfg.Brand.LogoURL = "/logo.svg";
  cfg.Brand.IconURL = "/icon.svg";
  return cfg;
}

core::Result<Config> LoadConfig(const std::string& path) {
  if (path.empty()) return BuiltinConfig();
  core::Result<std::optional<std::string>> bytes = ReadConfigFile(path);
  if (!bytes) return core::Fail(bytes.error());  // "open <path>: …" or "read <path>: …"
  if (!bytes->has_value()) return BuiltinConfig();
  core::Result<Config> cfg = ParseConfig(**bytes);
  if (!cfg) return core::Fail(core::Wrap(cfg.error(), "parse " + path + ": "));
  return cfg;
}

}  // namespace bridge
