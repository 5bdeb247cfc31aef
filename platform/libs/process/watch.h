// Watching the child of one run until it ends: the bounds of run.h (wall time less the time spent
// waiting for a CPU, CPU time and resident memory from /proc, every 100 ms and at once when the
// child ends, through its pidfd) and the reading of its standard output and error.
//
// Used by the sources of this library only.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/libs/errors/errors.h"
#include "platform/libs/posix/unique_fd.h"
#include "platform/libs/process/run.h"

namespace rc::process::internal {

// Returns once the started child pid has ended (it is not reaped): the bound's or the capture's
// error for which the watch ended it (SIGKILL to its group), none when it ended by itself.
// What it wrote goes to options' capture, on_output and stderr_tail; program names it in the
// capture's error.
errors::Error WatchUntilEnded(pid_t pid, const std::string& program, const RunOptions& options,
                              posix::UniqueFd stdout_read, posix::UniqueFd stderr_read);

}  // namespace rc::process::internal
