// Runs a program as a child process and waits for it, within bounds.
//
// No shell takes part: argv goes to execve as it is, the program is found through PATH and runs
// in the current directory with only PATH, LANG and LC_ALL of the caller's environment
// (whichever are set), default signal dispositions (SIGPIPE included) and an empty signal mask.
// Standard input is /dev/null; standard output and error are discarded (standard output can be
// captured or streamed instead, and the last lines of standard error kept); no other descriptor
// is inherited. The child is always reaped. Safe to call from several threads at once.
//
// The child never outlives its parent: it gets SIGKILL as its parent-death signal, set before
// exec, and ends at once if the parent is already gone by then. It never dumps core. It leads a
// process group of its own, and every SIGKILL of Run (bounds, EndChildren) goes to the group.
//
// Bounds: wall time, CPU time (all threads), resident memory and the size of any file it writes.
// Wall time does not count the time the child waited for a CPU (its most delayed thread's wait on
// the run queue, from the kernel's scheduler statistics): a run slowed by a busy machine is not
// ended as if it had hung; the CPU-time bound holds whatever the load.
// A child that passes a bound is ended with SIGKILL (a program such as ffmpeg ignores a first
// SIGTERM while it flushes) and the run fails with that bound's text. CPU time and file size are
// also enforced by the kernel (RLIMIT_CPU a second above the bound, RLIMIT_FSIZE exactly), so they
// hold even when the parent is too busy to look; the others are checked every 100 ms.
//
// Errors: "exit status N" (N != 0), "signal: NAME" with the usual names ("signal: killed",
// "signal: segmentation fault", "signal: terminated", ...; "signal: signal N" for others, see
// signal_name.h), "exec: \"<program>\": executable file not found in $PATH",
// "exec: \"<program>\": <cause>" when it can't be started, a bound's text
// (Is(err, ErrLimitExceeded) holds), "<program> wrote more than N bytes to its standard output"
// when a capture overflows (the child is ended).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/libs/errors/errors.h"
#include "platform/libs/process/output_tail.h"

namespace rc::process {

// argv of one run; [0] is the program, looked up through PATH unless it holds a "/".
using Argv = std::vector<std::string>;

// The cause of every error that reports a passed bound.
extern const errors::Error ErrLimitExceeded;
// The cause of every "exec: ..." error: the program could not be started.
extern const errors::Error ErrNotStarted;

// One bound: its limit (0 or less: none) and the run's error text when the child passes it.
struct Bound {
  int64_t limit = 0;
  std::string exceeded;
  std::string name;  // a short fixed name for metrics ("wall_time", ...); see failure_reason
};

struct RunLimits {
  Bound wall_seconds;
  Bound cpu_seconds;
  Bound memory_bytes;  // resident set size
  Bound output_bytes;  // largest size of any regular file the child writes
};

// What a finished child used.
struct RunUsage {
  double cpu_seconds = 0;      // user + system, all threads
  int64_t peak_rss_bytes = 0;  // largest resident set
};

struct RunOptions {
  RunLimits limits;
  // When set, receives what the child used (also when the run fails after the start).
  RunUsage* usage = nullptr;
  // When set, receives the child's standard output (at most capture_limit bytes).
  std::string* capture = nullptr;
  size_t capture_limit = 1 << 20;
  // When set (and capture is not), receives the child's standard output as it arrives, in chunks
  // of any size, on the calling thread; nothing of it is kept. For answers that grow with the
  // input, read as a stream.
  std::function<void(std::string_view)> on_output;
  // When set, receives what the child writes to its standard error (it keeps the last lines).
  OutputTail* stderr_tail = nullptr;
  // When set and the run fails, receives why, in a word for metrics: "exit_status", "signal",
  // "not_started", "output_capture", or the name of the bound that ended the child.
  std::string* failure_reason = nullptr;
};

errors::Error Run(const Argv& argv, const RunOptions& options = {});

// Ends every child that Run started and has not reaped yet (SIGKILL), and makes each later Run
// end its child as soon as it is started, which then fails with "signal: killed". Called at
// shutdown, so that abandoned children don't go on beside a restarted instance. Only ids of
// children still unreaped are signalled, so a reused process id is never hit. Thread-safe.
void EndChildren();

}  // namespace rc::process
