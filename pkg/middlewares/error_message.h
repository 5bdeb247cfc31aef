// The JSON body of the HTTP server's own error answers: {"code":404,"message":"Method not found"}.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/libs/errors/errors.h"
#include "platform/libs/router/router.h"

namespace rc::middlewares {

struct ErrorMessage {
  int64_t Code = 0;
  std::string Message;
};

// {"code":..,"message":..} in that order.
void to_json(nlohmann::ordered_json& j, const ErrorMessage& m);

// The not-found handler of the server: 404 {"code":404,"message":"Method not found"}.
router::Handler NotFound();

}  // namespace rc::middlewares
