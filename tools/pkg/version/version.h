// Service information: the deployment's raw version text, the three-part version parsed from it
// and the stand ("prod" when a version was found, "dev" otherwise).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace rc::version {

using Stand = std::string;
inline constexpr std::string_view kProd = "prod";
inline constexpr std::string_view kDev = "dev";

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;

  // All three numbers are 0.
  bool isEmpty() const { return Major == 0 && Minor == 0 && Patch == 0; }
  // "%d.%d.%d".
  std::string String() const;
  // Strictly lower than other.
  bool lessThen(const Version& other) const;
  bool operator==(const Version&) const = default;
};

struct ServiceInfo {
  version::Stand Stand;
  version::Version Version;
  std::string RawVersion;

  // raw differs from RawVersion in any byte.
  bool IsVersionChanged(std::string_view raw) const;
  // The stand is "prod" and the own version is strictly lower than v.
  bool VersionLessThen(const version::Version& v) const;
};

// Parses with "-", then with "."; stand "prod" when a version was found, else "dev".
ServiceInfo NewServiceInfo(std::string_view raw);

// The first run of three consecutive decimal parts (64-bit, optional sign) of text split at
// separator, after dropping one leading "v"; the empty version when there is none.
Version parseVersion(std::string_view text, std::string_view separator);

// Element-wise: true when a is strictly lower than b; false when either list is empty.
bool isVersionLessThenAnother(const std::vector<int64_t>& a, const std::vector<int64_t>& b);

// JSON: {"Major":1,"Minor":2,"Patch":3} and {"stand":..,"version":{..},"rawVersion":..}.
void to_json(nlohmann::ordered_json& j, const Version& v);
void to_json(nlohmann::ordered_json& j, const ServiceInfo& info);

}  // namespace rc::version
