// Random (version 4) UUIDs from the system's secure random source.
#pragma once

#include <string>

#include "platform/libs/errors/errors.h"

namespace rc::config {

// 36 characters: lower-case hex digits in groups of 8-4-4-4-12. Fails when the secure random
// source cannot supply the bytes; never falls back to a weaker source.
errors::Result<std::string> NewRandomUUID();

}  // namespace rc::config
