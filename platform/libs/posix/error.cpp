#include "platform/libs/posix/error.h"

#include <string.h>

namespace rc::posix {

std::string ErrnoText(int err) {
  const char* desc = ::strerrordesc_np(err);  // thread-safe, unlike strerror
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string text = desc;
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!text.empty() && upper(text[0]) && !(text.size() > 1 && upper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

errors::Error PosixError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return errors::Error::New(std::move(msg));
}

}  // namespace rc::posix
