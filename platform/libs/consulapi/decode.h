// Strict reading of Consul's JSON answers into the records of types.h (internal).
//
// Each function returns an empty text on success, else what was wrong, with the JSON path of the
// offending value (for example "[2].ServicePort: want an integer, got string").
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/libs/consulapi/types.h"

namespace rc::consulapi::decode {

std::string StringList(const nlohmann::json& j, const std::string& path,
                       std::vector<std::string>& out);
std::string CatalogServices(const nlohmann::json& j, std::vector<CatalogService>& out);
std::string ServiceEntries(const nlohmann::json& j, std::vector<ServiceEntry>& out);

// Deepest nesting of arrays and objects, and most values, that Parse accepts: the agent's own
// description has a few thousand values, a catalogue entry a few dozen.
inline constexpr size_t kMaxDepth = 64;
inline constexpr size_t kMaxValues = 1u << 18;

// Parses text as JSON without throwing; returns the error text or empty: "not valid JSON",
// "nesting deeper than 64 levels", "more than 262144 values" or "out of memory".
std::string Parse(const std::string& text, nlohmann::json& out);

}  // namespace rc::consulapi::decode
