// The structured logger's settings made from the service configuration (identity and LOG_*).
#pragma once

#include "config/config.h"
#include "platform/libs/logger/logger.h"

namespace rc::config {

logger::Config LoggerSettings(const Config& cfg);

}  // namespace rc::config
