// Object keys and the local paths made from them.
//
// Object keys are "/"-separated. Local files of a task lie under WORKING_DIR at the key's own
// path, so a key is checked with CheckSourceKey before any local path is made from it: a key that
// passes can never name a path outside WORKING_DIR.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/libs/errors/errors.h"
#include "platform/libs/posix/path.h"

namespace rc::services {

// Refuses a key that must not become a local path: empty, absolute, with a ".." component or with
// a control character. Error: "invalid source path \"...\": <reason>".
errors::Error CheckSourceKey(std::string_view key);

}  // namespace rc::services
