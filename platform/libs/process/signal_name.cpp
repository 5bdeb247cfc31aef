/*
 * Looks a signal's name up in a table whose index is the signal number, so the order of the
 * entries is what ties names to Linux signals.
 */
#include "platform/libs/process/signal_name.h"

#include <fmt/format.h>

#include <iterator>

namespace rc::process {

std::string SignalName(int signo) {
  // The names Go prints for Linux signals.
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // The table covers 1 to 31; 0 holds a null pointer and must not reach the string. So 9 gives
  // "killed", while 0, -1 and 32 give "signal 0", "signal -1" and "signal 32".
  if (signo > 0 && static_cast<size_t>(signo) < std::size(kNames)) return kNames[signo];
  return fmt::format("signal {}", signo);
}

}  // namespace rc::process
