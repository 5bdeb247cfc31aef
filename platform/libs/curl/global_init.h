// libcurl's process-wide set-up.
//
// curl_global_init is not thread-safe and must run once before any other libcurl call. GlobalInit
// runs it exactly once per process, whichever thread comes first (the others wait), and every call
// returns the outcome of that one run. curl_global_cleanup is never called: handles may live until
// the process ends.
#pragma once

#include "platform/libs/errors/errors.h"

namespace rc::curl {

// Empty on success; otherwise "init libcurl: <libcurl's text>", the same for every call.
errors::Error GlobalInit();

}  // namespace rc::curl
