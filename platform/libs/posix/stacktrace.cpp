#include "platform/libs/posix/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace rc::posix {
namespace {

constexpr int kMaxFrames = 64;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

std::string FunctionName(const Dl_info& info) {
  if (info.dli_sname == nullptr) return "??";
  int status = 0;
  std::unique_ptr<char, FreeDeleter> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status));
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(info.dli_sname);
}

// Names of template instances start with their return type ("void
// logger::SugaredLogger::Errorf<...>").
bool StartsWithAny(std::string_view function, std::initializer_list<std::string_view> prefixes) {
  function = function.substr(0, function.find('('));
  for (std::string_view prefix : prefixes) {
    const size_t at = function.find(prefix);
    if (at == 0 || (at != std::string_view::npos && function[at - 1] == ' ')) return true;
  }
  return false;
}

}  // namespace

__attribute__((noinline)) std::string Stacktrace(std::initializer_list<std::string_view> skip,
                                                 size_t max_bytes) {
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  // Frame 0 is this function, unless a sanitizer's interceptor of backtrace comes first.
  int first = 1;
  for (int i = 0; i < std::min(count, 3); ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0 &&
        StartsWithAny(FunctionName(info), {"rc::posix::Stacktrace"})) {
      first = i + 1;
      break;
    }
  }
  std::string out;
  bool on_top = true;
  for (int i = first; i < count && out.size() < max_bytes; ++i) {
    Dl_info info{};
    const bool found = dladdr(frames[i], &info) != 0;
    std::string function = found ? FunctionName(info) : "??";
    if (on_top && StartsWithAny(function, skip)) continue;
    on_top = false;
    if (!out.empty()) out.push_back('\n');
    out.append(function);
    out.append("\n\t");
    const auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (found && info.dli_fname != nullptr) {
      const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
      fmt::format_to(std::back_inserter(out), "{}+{:#x}", info.dli_fname, addr - base);
    } else {
      fmt::format_to(std::back_inserter(out), "{:#x}", addr);
    }
  }
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

void WarmUpStacktrace() {
  void* frames[2];
  backtrace(frames, 2);
}

}  // namespace rc::posix
