// Whole files read into memory, for small files such as configuration and certificates.
#pragma once

#include <cstddef>
#include <string>

#include "platform/libs/errors/errors.h"

namespace rc::posix {

// The whole content of the file at path, read until its end; it stops at max_bytes, so that a
// device that never ends (/dev/zero) or a wrong path to a huge file cannot fill the memory.
// Errors: "open <path>: <errno text>", "read <path>: <errno text>",
// "read <path>: file larger than <max_bytes> bytes".
errors::Result<std::string> ReadFile(const std::string& path, size_t max_bytes);

}  // namespace rc::posix
