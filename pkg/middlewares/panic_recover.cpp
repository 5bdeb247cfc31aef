#include "pkg/middlewares/panic_recover.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <utility>

#include "pkg/middlewares/error_message.h"
#include "platform/libs/posix/stacktrace.h"

namespace rc::middlewares {
errors::Error ErrorFromCurrentException() {
  try {
    throw;
  } catch (const errors::Error& e) {
    return !e.ok() ? e : errors::Error::New("empty error");
  } catch (const std::exception& e) {
    return errors::Error::New(e.what());
  } catch (const std::string& s) {
    return errors::Error::New(s);
  } catch (const char* s) {
    return errors::Error::New(s ? s : "");
  } catch (...) {
    return errors::Error::New("unknown exception");
  }
}

router::Middleware PanicRecover() {
  return [](router::Handler next) -> router::Handler {
    return [next = std::move(next)](router::Context& c) -> errors::Error {
      try {
        return next(c);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        errors::Error err = ErrorFromCurrentException();
        try {
          c.Print(fmt::format("[PANIC RECOVER] {} {}\n", err.text(), posix::Stacktrace({}, 4096)));
        } catch (...) {
          // The report is lost output; the client still gets its answer.
        }
        c.Reset();  // nothing of the crashed handler's answer goes out
        // The body could not even be encoded; an answer without one cannot fail.
        if (!c.JSON(500, ErrorMessage{500, "Internal Server Error"}).ok()) (void)c.NoContent(500);
        return {};
      }
    };
  };
}

}  // namespace rc::middlewares
