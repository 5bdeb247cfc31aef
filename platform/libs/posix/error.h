// Errors of system calls, in the texts operators know from Go programs:
// "open /var/data/rec.ts: no such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "platform/libs/errors/errors.h"

namespace rc::posix {

// The C library's description of errno value err with its first letter in lower case (unless it
// starts an acronym, as "RFS specific error" does); "errno N" for a value without a description.
std::string ErrnoText(int err);

// "<op> <path>: <ErrnoText(err)>".
errors::Error PosixError(std::string_view op, std::string_view path, int err);

}  // namespace rc::posix
