#include "internal/record_converter/services/paths.h"

#include <fmt/format.h>

#include "platform/libs/text/quote.h"

namespace rc::services {

errors::Error CheckSourceKey(std::string_view key) {
  auto refuse = [&](std::string_view reason) {
    return errors::Error::New(fmt::format("invalid source path {}: {}", text::Quote(key), reason));
  };
  if (key.empty()) return refuse("empty path");
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) return refuse("control character in path");
  }
  if (key.front() == '/') return refuse("absolute path");
  for (std::string_view part : posix::SplitPath(key)) {
    if (part == "..") return refuse("\"..\" path component");
  }
  return {};
}

}  // namespace rc::services
