// Crash recovery: a handler that throws answers 500 {"code":500,"message":"Internal Server Error"}
// and the server goes on serving. The crash report is best effort: when it cannot be written
// (standard output without a reader, no memory) it is lost and the answer still goes out.
#pragma once

#include <exception>

#include "platform/libs/errors/errors.h"
#include "platform/libs/router/router.h"

namespace rc::middlewares {

// Runs the next handler; when it throws, turns the thrown value into an error (an exception by
// its what(), an errors::Error as it is, a text as itself), writes
// "[PANIC RECOVER] <error> <stack>\n" to the router's plain log (standard output), the stack as
// posix::Stacktrace writes it and at most 4096 bytes long, discards whatever the handler had
// written, answers 500 with ErrorMessage{500, "Internal Server Error"}, and reports success to
// the router so that it adds no answer of its own. Thread cancellation is not swallowed.
router::Middleware PanicRecover();

// The error for the exception being handled (call inside a catch block).
errors::Error ErrorFromCurrentException();

}  // namespace rc::middlewares
