/*
 * Handles paths purely as text. CleanPath runs the components from SplitPath through a stack and
 * joins what is left, and JoinPath glues its elements before handing them to CleanPath. The
 * functions that return string_view give views into their argument, so that text must outlive the
 * result.
 */
#include "platform/libs/posix/path.h"

namespace rc::posix {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view part : SplitPath(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." is not cancelled by another, so "../.." stays as it is, while "a/b/../c" pops
      // b and gives "a/c".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    // None before the first component: a rooted result already holds its "/".
    if (i > 0) result += '/';
    result += out[i];
  }
  if (result.empty()) return ".";
  return result;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

bool IsWithin(std::string_view path, std::string_view dir) {
  if (dir == ".") return !path.starts_with('/') && !path.starts_with("../") && path != "..";
  if (path == dir) return true;
  if (!path.starts_with(dir)) return false;
  // path is longer than dir here, so the index is in range. The "/" keeps "records/AB" out of
  // "records/A"; the root ends in one itself.
  return dir == "/" || path[dir.size()] == '/';
}

std::string_view DirectoryPart(std::string_view key) {
  size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return {};
  return key.substr(0, slash + 1);
}

std::string_view FileName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return path;
  return path.substr(slash + 1);
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace rc::posix
