#include "platform/libs/posix/proc_stat.h"

#include <sstream>

#include "platform/libs/posix/file.h"

namespace rc::posix {

std::vector<std::string> ProcStatFields(const std::string& path) {
  // The line is a few hundred bytes; the cap only guards against a wrong path.
  auto line = ReadFile(path, size_t{64} << 10);
  if (!line.ok()) return {};
  size_t close = line->rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  return fields;
}

}  // namespace rc::posix
