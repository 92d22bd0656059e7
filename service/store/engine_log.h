#pragma once
// The engine's warnings and errors (a memtable that cannot be flushed, a damaged file accepted,
// a stall) in the service's log: one line per engine message, at the same level, with the
// message under "detail" and "component": "ketradb". Engine messages below WARNING are dropped
// (they are the engine's own progress notes).
//
// Thread safety: as safe as the service's logger (any thread).
#include <memory>

#include "ketradb/logger.h"
#include "log/logger.h"

namespace bridge {

std::shared_ptr<ketradb::Logger> EngineLog(logging::Logger log);

}  // namespace bridge
