// How a failed run carries why it failed, in a word for metrics, to the end of Run.
//
// Used by the sources of this library only. Each error made here carries its reason as a payload;
// Run hands the reason to RunOptions::failure_reason and returns the error without it.
#pragma once

#include <string>

#include "platform/libs/errors/errors.h"
#include "platform/libs/process/run.h"

namespace rc::process::internal {

// Why a run failed: "exit_status", "signal", "not_started", "output_capture" or a bound's name.
struct RunFailure {
  std::string reason;
};

// err with its reason attached.
errors::Error Failed(const errors::Error& err, std::string reason);

// text, caused by ErrNotStarted, for the reason "not_started".
errors::Error NotStarted(std::string text);

// bound's own text, caused by ErrLimitExceeded, for the bound's name.
errors::Error Exceeded(const Bound& bound);

}  // namespace rc::process::internal
