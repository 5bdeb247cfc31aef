// Fuzz target of object keys and the local paths made from them. Input: the key; its first byte
// also says where to cut it for a second path.
//  - A key that CheckSourceKey lets through names a path within WORKING_DIR, wherever that is,
//    and so does its directory; a refused key's error text is one line of valid UTF-8.
//  - Cleaning is idempotent and leaves no empty, "." or inner ".." component; IsWithin agrees
//    with comparing components; a key splits into its directory part and file name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "internal/record_converter/recording/recording_kind.h"
#include "internal/record_converter/services/paths.h"
#include "platform/libs/posix/path.h"

namespace {

// Components of a clean path ("." has none; a leading "/" is none).
std::vector<std::string_view> Components(std::string_view clean) {
  if (clean == "." || clean == "/") return {};
  if (clean.starts_with('/')) clean.remove_prefix(1);
  return rc::fuzz::Split(clean, '/');
}

void CheckClean(std::string_view path, const std::string& clean) {
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(rc::posix::CleanPath(clean) == clean);
  if (!path.empty()) FUZZ_CHECK(clean.starts_with('/') == path.starts_with('/'));
  FUZZ_CHECK(clean == "/" || !clean.ends_with('/'));
  bool leading = !clean.starts_with('/');  // ".." may only lead a relative path
  for (std::string_view part : Components(clean)) {
    FUZZ_CHECK(!part.empty());
    FUZZ_CHECK(part != "." || clean == ".");
    if (part == "..") {
      FUZZ_CHECK(leading);
    } else {
      leading = false;
    }
  }
}

// Whether dir's components begin path's, both clean and of the same kind.
bool Beneath(std::string_view path, std::string_view dir) {
  if (path.starts_with('/') != dir.starts_with('/')) return false;
  const auto p = Components(path);
  const auto d = Components(dir);
  if (dir == "." && !p.empty() && p[0] == "..") return false;
  if (d.size() > p.size()) return false;
  for (size_t i = 0; i < d.size(); ++i) {
    if (p[i] != d[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view key = rc::fuzz::AsText(data, size);

  std::string joined;
  for (std::string_view part : rc::posix::SplitPath(key)) {
    joined += part;
    joined += '/';
  }
  joined.pop_back();
  FUZZ_CHECK(joined == key);
  FUZZ_CHECK(std::string(rc::posix::DirectoryPart(key)) + std::string(rc::posix::FileName(key)) ==
             key);
  FUZZ_CHECK(rc::posix::FileName(key).find('/') == std::string_view::npos);
  const std::string_view ext = rc::recording::Extension(key);
  FUZZ_CHECK(rc::posix::FileName(key).ends_with(ext));
  FUZZ_CHECK(ext.empty() || (ext.front() == '.' && ext.rfind('.') == 0));

  const std::string clean = rc::posix::CleanPath(key);
  CheckClean(key, clean);
  const std::string other =
      rc::posix::CleanPath(key.substr(0, size == 0 ? 0 : data[0] % (size + 1)));
  FUZZ_CHECK(rc::posix::IsWithin(clean, other) == Beneath(clean, other));

  const rc::errors::Error err = rc::services::CheckSourceKey(key);
  if (!err.ok()) {
    FUZZ_CHECK(err.text().starts_with("invalid source path \""));
    FUZZ_CHECK(rc::fuzz::ValidUtf8(err.text()));
    FUZZ_CHECK(!rc::fuzz::HasAsciiControl(err.text()));
    return 0;
  }
  for (std::string_view dir : {"/var/lib/record-converter/records", "records", "."}) {
    const std::string path = rc::posix::JoinPath({dir, key});
    FUZZ_CHECK(rc::posix::IsWithin(path, dir));
    FUZZ_CHECK(Beneath(path, dir));
    FUZZ_CHECK(rc::posix::IsWithin(rc::posix::JoinPath({dir, rc::posix::DirectoryPart(key)}), dir));
  }
  return 0;
}
