// Call stack of the code that issued a log record (private to the logger library).
#pragma once

#include <string>

namespace logger::internal {

// The current call stack without the logger's own frames, innermost first, two lines per frame:
// the function (demangled; "??" when unknown) and, indented by a tab, module+offset (resolvable
// with addr2line). Function names of executables need -rdynamic, which rc_logger adds.
std::string TakeStacktrace();

// Loads what the unwinder needs, so the first stack trace does not allocate inside a signal-unsafe
// lazy load while other threads log.
void WarmUpStacktrace();

}  // namespace logger::internal
