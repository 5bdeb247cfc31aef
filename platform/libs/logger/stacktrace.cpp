/*
 * Walks the calling thread's stack, resolves return addresses through the dynamic linker's symbol
 * tables and formats two text lines per frame. Logger frames are dropped from the innermost end up
 * to the first foreign frame; from there on everything is kept, even a logger frame further out.
 */
#include "platform/libs/logger/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace logger::internal {
namespace {

constexpr int kMaxFrames = 64;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// Names that do not demangle, such as the plain C symbol "main", are returned as they stand.
std::string FunctionName(const Dl_info& info) {
  if (info.dli_sname == nullptr) return "??";
  int status = 0;
  std::unique_ptr<char, FreeDeleter> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status));
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(info.dli_sname);
}

// The logger's own frames on top of the stack: the level methods and the record writer. Names of
// template instances start with their return type ("void logger::SugaredLogger::Errorf<...>").
bool IsLoggerFrame(std::string_view function) {
  // Cutting at the parenthesis keeps parameter types out of the match: "app::Run(int,
  // logger::Base::X)" would otherwise match after the space.
  function = function.substr(0, function.find('('));
  for (std::string_view own : {"logger::Base::", "logger::SugaredLogger::", "logger::internal::"}) {
    const size_t at = function.find(own);
    if (at == 0 || (at != std::string_view::npos && function[at - 1] == ' ')) return true;
  }
  return false;
}

}  // namespace

// Inlining would make frame 0 the caller, and the loop below would then lose a real frame.
__attribute__((noinline)) std::string TakeStacktrace() {
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  std::string out;
  bool inside_logger = true;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    Dl_info info{};
    const bool found = dladdr(frames[i], &info) != 0;
    std::string function = found ? FunctionName(info) : "??";
    if (inside_logger && IsLoggerFrame(function)) continue;
    inside_logger = false;
    if (!out.empty()) out.push_back('\n');
    out.append(function);
    out.append("\n\t");
    const auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (found && info.dli_fname != nullptr) {
      const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
      // The offset from the module's load base stays the same when the module is loaded at another
      // address.
      fmt::format_to(std::back_inserter(out), "{}+{:#x}", info.dli_fname, addr - base);
    } else {
      fmt::format_to(std::back_inserter(out), "{:#x}", addr);
    }
  }
  return out;
}

void WarmUpStacktrace() {
  void* frames[2];
  backtrace(frames, 2);
}

}  // namespace logger::internal
