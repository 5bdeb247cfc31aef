#include "pkg/middlewares/error_message.h"

namespace rc::middlewares {

void to_json(nlohmann::ordered_json& j, const ErrorMessage& m) {
  j = nlohmann::ordered_json{{"code", m.Code}, {"message", m.Message}};
}

router::Handler NotFound() {
  return [](router::Context& c) { return c.JSON(404, ErrorMessage{404, "Method not found"}); };
}

}  // namespace rc::middlewares
