/*
 * Holds the checked-in pages and two env files to the settings table. Files come from the source
 * tree through ReadPage; the generated pages are rebuilt in memory by Regenerate and compared, so
 * no test writes to the tree. Regenerate itself is tested on small made-up pages, and the three
 * printers by looking for sample pieces in their output. The tests share no state and can run in
 * any order.
 */
#include "config/settings_pages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "config/settings.h"
#include "platform/libs/envfile/envfile.h"

namespace rc::config {
namespace {

// RC_SOURCE_DIR, read at run time, wins over the path compiled in as RC_TEST_SOURCE_DIR. Set but
// empty, it still wins, and pages are then looked up from the working directory.
std::filesystem::path SourceTree() {
  const char* src = std::getenv("RC_SOURCE_DIR");
  return src ? src : RC_TEST_SOURCE_DIR;
}

// Binary mode keeps the line ends as they are on disk, so the comparison sees them. A missing file
// records a failure but does not stop the test: the caller goes on with empty text.
std::string ReadPage(std::string_view path) {
  std::ifstream in(SourceTree() / path, std::ios::binary);
  EXPECT_TRUE(in) << path << " not found";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "line N: <have> / <want>" of the first line where have and want differ.
std::string FirstDifference(const std::string& have, const std::string& want) {
  std::istringstream a(have), b(want);
  std::string la, lb;
  for (int n = 1;; ++n) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    // getline drops the "\n", so "a" and "a\n" run out together with equal lines; the texts then
    // differ in nothing but line ends.
    if (!more_a && !more_b) return "only in line endings";
    // Comparing the lines alone would miss an extra empty line: for "a\n" against "a\n\n" both
    // strings are empty in round 2, and just more_a != more_b tells that one text has ended.
    if (la != lb || more_a != more_b) {
      return "first difference: line " + std::to_string(n) + " is\n  " + (more_a ? la : "<end>") +
             "\nand should be\n  " + (more_b ? lb : "<end>");
    }
  }
}

TEST(SettingsPagesTest, CheckedInPagesMatchTheSettingsTable) {
  for (const auto& page : GeneratedPages()) {
    const std::string text = ReadPage(page.path);
    // The text outside the markers is taken from the page itself, so a difference can only come
    // from the generated part.
    auto fresh = Regenerate(page, text);
    ASSERT_TRUE(fresh.ok()) << fresh.error().text();
    // A stale page does not end the loop, so one run reports each of them; a missing marker does,
    // because there is no result to compare.
    EXPECT_TRUE(*fresh == text) << page.path
                                << " differs from the settings table in config/settings.cpp; "
                                   "run scripts/gen_settings.sh and commit the result. The "
                                << FirstDifference(text, *fresh);
  }
}

// Plain function, as GeneratedPage::print is a function pointer. It ends in "\n" as print must,
// which keeps the end marker on a line of its own.
std::string Fresh() { return "fresh\n"; }

TEST(SettingsPagesTest, RegenerateReplacesOnlyTheMarkedPart) {
  const GeneratedPage page{"p.txt", "<B>", "<E>", Fresh};
  struct Case {
    const char* what;
    std::string text;
    std::string want;  // the page, or the error's text
    bool ok;
  } cases[] = {
      {"between the markers", "head\n<B>\nold\nlines\n<E>\ntail\n", "head\n<B>\nfresh\n<E>\ntail\n",
       true},
      {"nothing between them yet", "<B>\n<E>\n", "<B>\nfresh\n<E>\n", true},
      {"a marker inside a line is no marker", "x<B>\n<B>\nold\n<E>\n", "x<B>\n<B>\nfresh\n<E>\n",
       true},
      {"no begin line", "x<B>\n<E>\n", "p.txt: no line \"<B>\"", false},
      {"no end line", "<B>\nold\n<E> \n", "p.txt: no line \"<E>\"", false},
      {"end only before begin", "<E>\n<B>\nold\n", "p.txt: no line \"<E>\"", false},
  };
  for (const auto& c : cases) {
    auto out = Regenerate(page, c.text);
    // Has to stop the test on a mismatch: the next line reads the page or the error depending on
    // c.ok, which is valid only when out agrees with it.
    ASSERT_EQ(out.ok(), c.ok) << c.what;
    EXPECT_EQ(c.ok ? *out : out.error().text(), c.want) << c.what;
  }
}

// The samples pin what differs between the forms: a required setting is "required" in the table,
// an assignment with no value in the env file and "Required." in the man page, where hyphens are
// also written as "\-".
TEST(SettingsPagesTest, EachPageShowsASettingInItsForm) {
  struct Case {
    std::string (*print)();
    std::string line;
  } cases[] = {
      {MarkdownSettings,
       "| `HTTP_PORT` | integer | required | HTTP listening port, also the "
       "advertised port |"},
      {MarkdownSettings,
       "| `LOG_LEVEL` | string | empty | lowest level written: debug, info, "
       "warn, error, dpanic, panic, fatal; empty: info |"},
      {MarkdownSettings,
       "| `S3_TRANSFER_STREAMS` | integer | 1 | connections one transfer of a "
       "large object may use at once, 1 to 64 ([Transfer "
       "streams](#transfer-streams)) |"},
      {EnvFileSettings,
       "# Required. HTTP listening port, also the advertised port.\n#HTTP_PORT=\n"},
      {EnvFileSettings,
       "# Log record encoding: json or console. See "
       "docs/configuration.md#log-encoding.\n#LOG_ENCODING=json\n"},
      {ManPageSettings,
       ".TP\n.B HTTP_PORT\nHTTP listening port, also the advertised port.\n"
       "Required.\n"},
      {ManPageSettings,
       ".B LOG_REQUEST_ID_FIELD_NAME\nCarried into the logger settings; no "
       "effect.\nDefault: x\\-request\\-id.\n"},
      {ManPageSettings, "Log record encoding: \\fBjson\\fR or \\fBconsole\\fR.\n"},
  };
  for (const auto& c : cases) {
    // Looks for a piece anywhere in the output, so neither the order of the settings nor the text
    // around a sample is tested here.
    EXPECT_NE(c.print().find(c.line), std::string::npos) << c.line;
  }
}

// The values point into the table that SettingGroups() gives and are usable only as long as it
// lives. Of two entries with one name the later would win.
std::map<std::string, const Setting*> SettingsByName() {
  std::map<std::string, const Setting*> out;
  for (const auto& group : SettingGroups()) {
    for (const auto& s : group.settings) out[std::string(s.name)] = &s;
  }
  return out;
}

// The env files name only settings and assign every required one; the example's values of
// settings that have a default are that default.
TEST(SettingsPagesTest, EnvFilesAgreeWithTheSettingsTable) {
  const auto settings = SettingsByName();
  struct Case {
    const char* path;
    bool defaults_only;  // every setting with a default is at its default
  } cases[] = {{"deploy/example.env", true}, {"deploy/record-converter.env", false}};
  for (const auto& c : cases) {
    auto assignments = envfile::Parse(ReadPage(c.path));
    ASSERT_TRUE(assignments.ok()) << c.path << ": " << assignments.error().text();
    std::map<std::string, std::string> assigned;
    // A name assigned twice in the file keeps its last value, and only that one is checked.
    for (const auto& a : *assignments) assigned[a.name] = a.value;
    for (const auto& [name, value] : assigned) {
      auto it = settings.find(name);
      if (it == settings.end()) {
        ADD_FAILURE() << c.path << ": " << name << " is no setting";
        continue;
      }
      // Required settings, and those that are neither required nor have a default, may hold
      // anything in the example.
      if (c.defaults_only && it->second->need == Need::kDefault) {
        EXPECT_EQ(value, it->second->fallback) << c.path << ": " << name;
      }
    }
    // The loop above sees only names the file has; this one goes from the table to the file to
    // find required names it lacks. Presence is enough, an empty value passes.
    for (const auto& [name, s] : settings) {
      if (s->need == Need::kRequired) {
        EXPECT_TRUE(assigned.contains(name)) << c.path << ": " << name;
      }
    }
  }
}

}  // namespace
}  // namespace rc::config
