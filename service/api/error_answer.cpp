#include "service/api/error_answer.h"

#include "mivo/ctx.h"

namespace bridge {

core::Error writeErrorAnswer(mivo::Ctx& c, const errorAnswer& a) {
  return c.JSON(a.Status, a.Body);
}

}  // namespace bridge
