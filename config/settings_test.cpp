/*
 * Checks the settings table against the configuration built from it and against the needs of the
 * generated pages. The tests walk the table through AllSettings(), and ValueText reaches a Config
 * field through the setting's ref, so that fields of different types can be compared as text.
 * RequiredOnly() supplies the smallest environment the reader should accept, which leaves the
 * other settings to their defaults.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace rc::config {
namespace {

// Flattens the groups in table order. The pointers refer to the table's own entries, so they must
// not outlive it.
std::vector<const Setting*> AllSettings() {
  std::vector<const Setting*> out;
  for (const auto& group : SettingGroups()) {
    for (const auto& s : group.settings) out.push_back(&s);
  }
  return out;
}

// The field's value as text, whatever its type.
std::string ValueText(const Setting& s, Config& c) {
  // ref holds one of several callables, each taking a Config and giving a pointer to its field;
  // the pointer's type picks the branch at compile time.
  return std::visit(
      [&](auto locate) -> std::string {
        auto* v = locate(c);
        using T = std::remove_pointer_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return *v;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::string joined;
          // The comma after each element keeps an empty list ("") apart from a list of one empty
          // string (","); {"a", "b"} gives "a,b,".
          for (const auto& e : *v) joined += e + ",";
          return joined;
        } else if constexpr (std::is_same_v<T, bool>) {
          return *v ? "true" : "false";
        } else {
          return std::to_string(*v);
        }
      },
      s.ref);
}

// Every required variable present with a value its type accepts.
envparse::Environment RequiredOnly() {
  std::vector<std::string> entries;
  for (const Setting* s : AllSettings()) {
    if (s->need != Need::kRequired) continue;
    const std::string_view type = TypeName(s->ref);
    // Strings and lists both get "x"; an integer or boolean needs text that parses as its type.
    entries.push_back(std::string(s->name) + "=" +
                      (type == "integer"   ? "1"
                       : type == "boolean" ? "false"
                                           : "x"));
  }
  return envparse::Environment::FromEntries(entries);
}

TEST(SettingsTest, DefaultConfigHoldsWhatTheReaderGivesAbsentVariables) {
  auto defaults = DefaultConfig();
  ASSERT_TRUE(defaults.ok()) << defaults.error().text();
  auto read = NewConfigFrom(RequiredOnly());
  ASSERT_TRUE(read.ok()) << read.error().text();
  int with_default = 0;
  for (const Setting* s : AllSettings()) {
    // Required fields hold the placeholder values of RequiredOnly() in one of the two
    // configurations, so comparing them would say nothing.
    if (s->need == Need::kRequired) continue;
    with_default += s->need == Need::kDefault;
    EXPECT_EQ(ValueText(*s, *defaults), ValueText(*s, *read)) << s->name;
    if (s->need == Need::kDefault) {
      // Compared as text, so a fallback must be spelled the way ValueText prints the field: "1"
      // for an integer, not "01".
      EXPECT_EQ(ValueText(*s, *defaults), s->fallback) << s->name;
    }
  }
  // Without this the test would also pass if no setting had a default and the fallback comparison
  // never ran.
  EXPECT_GT(with_default, 0);
}

TEST(SettingsTest, EachVariableAndEachFieldOnce) {
  std::set<std::string_view> names, fields;
  std::set<const void*> targets;
  Config c;
  for (const Setting* s : AllSettings()) {
    EXPECT_TRUE(names.insert(s->name).second) << "variable twice: " << s->name;
    EXPECT_TRUE(fields.insert(s->field).second) << "field twice: " << s->field;
    // Locates the field in the one shared Config, so two settings that fill the same member give
    // the same address even when their field texts differ.
    const void* target = std::visit([&](auto locate) -> const void* { return locate(c); }, s->ref);
    EXPECT_TRUE(targets.insert(target).second) << "two variables fill the field of " << s->name;
  }
}

TEST(SettingsTest, EntriesFitTheirPages) {
  for (const auto& group : SettingGroups()) {
    EXPECT_FALSE(group.title.empty());
    EXPECT_FALSE(group.settings.empty()) << group.title;
    // In a Markdown table row a "|" would start another cell and a line break would end the row.
    EXPECT_EQ(group.note.find_first_of("|\n"), std::string_view::npos) << group.title;
  }
  for (const Setting* s : AllSettings()) {
    EXPECT_FALSE(s->meaning.empty()) << s->name;
    EXPECT_EQ(s->meaning.find_first_of("|\n"), std::string_view::npos) << s->name;
    // Backticks mark code in pairs; an odd count would leave one open.
    EXPECT_EQ(std::count(s->meaning.begin(), s->meaning.end(), '`') % 2, 0) << s->name;
    // Holds both ways: a default is never empty, and a setting of another kind carries no
    // fallback.
    EXPECT_EQ(s->need == Need::kDefault, !s->fallback.empty()) << s->name;
    // A reference needs both its title and its target, or neither.
    EXPECT_EQ(s->see.title.empty(), s->see.target.empty()) << s->name;
  }
}

TEST(SettingsTest, FieldAndTypeNames) {
  struct Case {
    std::string_view name;
    std::string_view field;
    std::string_view type;
  } cases[] = {
      {"HTTP_PORT", "Port", "integer"},
      {"LOG_WRITE_TO_FILE_IS_ENABLED", "IsEnabled", "boolean"},
      {"LARQ_RECORD_CONVERTER_VERSION", "ServiceVersion", "string"},
      {"KMS_ADDRESSES", "Addresses", "list"},
      {"S3_OLD_TRANSFER_STREAMS", "TransferStreams", "integer"},
  };
  for (const auto& c : cases) {
    const Setting* found = nullptr;
    for (const Setting* s : AllSettings()) {
      if (s->name == c.name) found = s;
    }
    // Stops the test before found is dereferenced when the table has no such name.
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(FieldName(*found), c.field) << c.name;
    EXPECT_EQ(TypeName(found->ref), c.type) << c.name;
  }
}

}  // namespace
}  // namespace rc::config
