// Runs an ffmpeg invocation as a child process and waits for it, without a time limit.
//
// No shell takes part: argv goes to posix_spawnp as it is, the program is found through PATH and
// runs in the current directory with only PATH, LANG and LC_ALL of the service's environment
// (whichever are set), default signal dispositions (SIGPIPE included) and an empty signal mask. Standard input is /dev/null; standard output and error are discarded; no other
// descriptor is inherited. The child is always reaped. Safe to call from several threads at once.
//
// Errors: "exit status N" (N != 0), "signal: NAME" with the usual names ("signal: killed",
// "signal: segmentation fault", "signal: terminated", ...; "signal: signal N" for others),
// "exec: \"ffmpeg\": executable file not found in $PATH", "exec: \"ffmpeg\": <cause>" when it
// can't be started.
#pragma once

#include <string>

#include "internal/record_converter/ffmpeg/commands.h"
#include "platform/libs/errors/errors.h"

namespace ffmpeg {

errors::Error Run(const Command& command);

// Ends every child that Run started and has not reaped yet (SIGKILL), and makes each later Run
// end its child as soon as it is started, which then fails with "signal: killed". Called at
// shutdown, so that abandoned conversions don't go on beside a restarted instance. Only ids of
// children still unreaped are signalled, so a reused process id is never hit. Thread-safe.
void EndChildren();

// "killed" for SIGKILL, "segmentation fault" for SIGSEGV, ...; "signal N" when unnamed.
std::string SignalName(int signo);

}  // namespace ffmpeg
