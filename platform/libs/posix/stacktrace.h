// The call stack of the calling thread, for crash reports and error records.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

namespace rc::posix {

// The calling thread's stack, innermost first, two lines per frame: the function (demangled; "??"
// when unknown) and, indented by a tab, module+offset (resolvable with addr2line). Frames on top
// whose function name starts with one of skip (after a return type) are left out: the reporter's
// own frames. At most max_bytes long. Function names of executables need -rdynamic, which
// rc_posix adds to whatever links it.
std::string Stacktrace(std::initializer_list<std::string_view> skip = {},
                       size_t max_bytes = std::numeric_limits<size_t>::max());

// Loads what the unwinder needs, so the first stack trace does not allocate inside a signal-unsafe
// lazy load while other threads work.
void WarmUpStacktrace();

}  // namespace rc::posix
