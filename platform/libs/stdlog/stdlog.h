// The plain process logger for the few lines written before (or beside) the structured logger:
// "YYYY/MM/DD HH:MM:SS message" in local time on standard error, one line per single write.
#pragma once

#include <string>
#include <string_view>

namespace rc::stdlog {

// The line Print would write at the current local time, ending in a line feed (added only when
// the message does not already end in one).
std::string FormatLine(std::string_view message);

// Writes the line to standard error. Safe to call from several threads. A line that cannot be
// written (no reader, a full disk) is lost, nothing more; the service ignores SIGPIPE so that a
// closed reader does not end it.
void Print(std::string_view message);

}  // namespace rc::stdlog
