#include "platform/libs/stdlog/stdlog.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace rc::stdlog {

std::string FormatLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void Print(std::string_view message) {
  const std::string line = FormatLine(message);
  // One write per line keeps lines from several threads whole; loop only on short writes.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace rc::stdlog
