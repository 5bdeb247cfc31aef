// Starting the child of one run: the program's lookup through PATH, its environment, descriptors,
// signal state and resource limits, and the fork and exec.
//
// Used by the sources of this library only (run.h states what the child gets).
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/libs/errors/errors.h"
#include "platform/libs/posix/unique_fd.h"
#include "platform/libs/process/run.h"

namespace rc::process::internal {

// The program's path as execvp would find it: as given when it holds a "/", else the first
// executable regular file of that name in PATH. Errors in the texts Go's exec package uses
// ("exec: \"<program>\": executable file not found in $PATH"); Is(err, ErrNotStarted) holds.
errors::Result<std::string> LookPath(const std::string& program);

// A forked child, in the set of Children, not reaped yet.
struct Spawned {
  pid_t pid = 0;
  posix::UniqueFd stdout_read;  // its standard output, when captured or streamed
  posix::UniqueFd stderr_read;  // its standard error, when its tail is kept
  // Whether the start failed after the fork (the child then ends with status 127 without
  // running the program), and the errno of that failure.
  bool exec_failed = false;
  int exec_errno = 0;
};

// Forks the child of argv under options' limits and waits until it runs the program or has
// failed to. Fails, with no child left, when argv is empty, the program is not found or the
// fork itself fails (Is(err, ErrNotStarted) holds).
errors::Result<Spawned> Spawn(const Argv& argv, const RunOptions& options);

}  // namespace rc::process::internal
