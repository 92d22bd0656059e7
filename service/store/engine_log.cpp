/*
 * Adapts the service's logger to the engine's logging interface, passing on warnings and errors
 * and dropping the rest.
 */
#include "service/store/engine_log.h"

#include <string>
#include <utility>

namespace bridge {
namespace {

class engineLog final : public ketradb::Logger {
 public:
  explicit engineLog(logging::Logger log) : log_(std::move(log)) {}

  void Log(ketradb::LogLevel level, std::string_view message) override {
    // Removes one trailing newline, which would otherwise end up inside the "detail" value.
    if (message.ends_with('\n')) message.remove_suffix(1);
    const std::string detail(message);
    if (level == ketradb::LogLevel::kError) {
      log_.Error("storage engine error", "component", "ketradb", "detail", detail);
    } else if (level == ketradb::LogLevel::kWarning) {
      log_.Warn("storage engine warning", "component", "ketradb", "detail", detail);
    }
  }
  // Has to admit the same levels that Log writes; the comparison relies on levels being ordered by
  // severity.
  bool Enabled(ketradb::LogLevel level) const override {
    return level >= ketradb::LogLevel::kWarning;
  }

 private:
  const logging::Logger log_;
};

}  // namespace

std::shared_ptr<ketradb::Logger> EngineLog(logging::Logger log) {
  return std::make_shared<engineLog>(std::move(log));
}

}  // namespace bridge
