// The names of signals as a run's error text gives them ("signal: killed").
#pragma once

#include <string>

namespace rc::process {

// "killed" for SIGKILL, "segmentation fault" for SIGSEGV, ... (the names Go prints for Linux
// signals); "signal N" when unnamed.
std::string SignalName(int signo);

}  // namespace rc::process
