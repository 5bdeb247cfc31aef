#include "tools/pkg/version/version.h"

#include "platform/libs/strconv/strconv.h"

namespace rc::version {

std::string Version::String() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
}

bool Version::lessThen(const Version& other) const {
  return isVersionLessThenAnother({Major, Minor, Patch}, {other.Major, other.Minor, other.Patch});
}

bool ServiceInfo::IsVersionChanged(std::string_view raw) const { return raw != RawVersion; }

bool ServiceInfo::VersionLessThen(const version::Version& v) const {
  if (Stand != kProd) return false;  // a dev build is never lower
  return Version.lessThen(v);
}

Version parseVersion(std::string_view text, std::string_view separator) {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::vector<int64_t> numbers;
  size_t start = 0;
  while (numbers.size() < 3) {
    const size_t end = separator.empty() ? std::string_view::npos : text.find(separator, start);
    auto n = strconv::ParseInt(
        text.substr(start, end == std::string_view::npos ? end : end - start), 64);
    if (n.ok()) {
      numbers.push_back(*n);
    } else {
      numbers.clear();  // only consecutive numeric parts count
    }
    if (end == std::string_view::npos) break;
    start = end + separator.size();
  }
  if (numbers.size() < 3) return Version{};
  return Version{numbers[0], numbers[1], numbers[2]};
}

ServiceInfo NewServiceInfo(std::string_view raw) {
  Version v = parseVersion(raw, "-");
  if (v.isEmpty()) v = parseVersion(raw, ".");
  if (v.isEmpty()) return ServiceInfo{Stand(kDev), Version{}, std::string(raw)};
  return ServiceInfo{Stand(kProd), v, std::string(raw)};
}

bool isVersionLessThenAnother(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] < b[i]) return true;
    if (a[i] > b[i]) return false;
  }
  return false;
}

void to_json(nlohmann::ordered_json& j, const Version& v) {
  j = nlohmann::ordered_json{{"Major", v.Major}, {"Minor", v.Minor}, {"Patch", v.Patch}};
}

void to_json(nlohmann::ordered_json& j, const ServiceInfo& info) {
  j = nlohmann::ordered_json::object();
  j["stand"] = info.Stand;
  j["version"] = info.Version;
  j["rawVersion"] = info.RawVersion;
}

}  // namespace rc::version
