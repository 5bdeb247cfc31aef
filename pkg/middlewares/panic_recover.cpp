#include "pkg/middlewares/panic_recover.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "pkg/middlewares/error_message.h"

namespace middlewares {
namespace {

// "binary(mangled+0x1f) [0x...]" → "binary(demangled+0x1f) [0x...]".
std::string Demangled(const char* frame) {
  std::string_view f = frame;
  size_t open = f.find('(');
  size_t plus = f.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(f);
  }
  std::string mangled(f.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return std::string(f);
  return fmt::format("{}{}{}", f.substr(0, open + 1), name.get(), f.substr(plus));
}

}  // namespace

errors::Error ErrorFromCurrentException() {
  try {
    throw;
  } catch (const errors::Error& e) {
    return e ? e : errors::Error::New("empty error");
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

std::string StackDump(std::size_t max_bytes) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string dump;
  for (int i = 1; i < n && dump.size() < max_bytes; ++i) {  // frame 0 is this function
    dump += symbols ? Demangled(symbols.get()[i]) : fmt::format("{}", frames[i]);
    dump += '\n';
  }
  if (dump.size() > max_bytes) dump.resize(max_bytes);
  return dump;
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
          c.Print(fmt::format("[PANIC RECOVER] {} {}\n", err.text(), StackDump(4096)));
        } catch (...) {
          // The report is lost output; the client still gets its answer.
        }
        c.Reset();  // nothing of the crashed handler's answer goes out
        if (c.JSON(500, ErrorMessage{500, "Internal Server Error"})) c.NoContent(500);
        return {};
      }
    };
  };
}

}  // namespace middlewares
