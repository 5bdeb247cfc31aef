// The table of every setting: its environment variable, the Config field it fills, the field's
// type, whether it is required or its default, and its meaning in one line. It is the only place
// where a default is written: the reader (config.cpp), DefaultConfig and the generated pages
// (settings_pages.h: docs/configuration.md, deploy/record-converter.env, the man page) all take
// theirs from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"
#include "platform/libs/errors/errors.h"

namespace rc::config {

// What happens when the variable is absent: the field keeps its zero value, reading fails, or
// the default text is read in its place.
enum class Need { kOptional, kRequired, kDefault };

// Where the value goes in a Config; the alternative is the field's type.
using FieldRef = std::variant<std::string* (*)(Config&), int32_t* (*)(Config&), bool* (*)(Config&),
                              std::vector<std::string>* (*)(Config&)>;

// A page that explains a setting at more length: a title and a link relative to docs/
// ("#polling-passes" on the configuration page itself, "operations.md#drain-on-shutdown").
struct SeeAlso {
  std::string_view title;
  std::string_view target;
};

struct Setting {
  std::string_view name;   // the environment variable
  std::string_view field;  // the Config member it fills, e.g. "HTTP.Port"
  FieldRef ref;            // the same member, to read into
  Need need = Need::kOptional;
  std::string_view fallback;  // the default text; empty unless need is kDefault
  std::string_view meaning;   // one line, no "|"; `code` spans allowed
  SeeAlso see{};              // empty title: none
};

// Settings that belong together, e.g. the object storage's.
struct SettingGroup {
  std::string_view title;
  std::string_view note;  // one line said of the whole group; may be empty
  std::vector<Setting> settings;
};

// Every setting, group by group, in reading order: the first problem in this order is the one
// reported.
const std::vector<SettingGroup>& SettingGroups();

// The name parse errors give the field: the last component of Setting::field ("Port").
std::string_view FieldName(const Setting& s);

// "string", "integer", "boolean" or "list".
std::string_view TypeName(const FieldRef& ref);

// Reads one setting from the reader's environment into its field of c, by its rule.
void ReadSetting(envparse::Reader& r, const Setting& s, Config* c);

// A Config with every default of the table and every other field at its zero value (no
// ServiceNodeID). Fails only when a default text does not parse as its field's type, with the
// reader's error.
errors::Result<Config> DefaultConfig();

}  // namespace rc::config
