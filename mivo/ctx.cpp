/*
 * Defines the logger accessor where App is a complete type.
 */
#include "mivo/ctx.h"

#include "mivo/app.h"

namespace mivo {

const logging::Logger& Ctx::Log() const { return app_->Log(); }

}  // namespace mivo
