// The pages printed from the settings table (settings.h): the settings tables of
// docs/configuration.md, the commented defaults of deploy/record-converter.env and the
// ENVIRONMENT section of the man page deploy/record_converter.1. Each page is checked in; only
// its part between two marker lines is generated, the rest is written by hand.
// scripts/gen_settings.sh rewrites them; config/settings_pages_test.cpp fails when one differs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/libs/errors/errors.h"

namespace rc::config {

struct GeneratedPage {
  std::string_view path;   // from the source root
  std::string_view begin;  // the whole line before the generated part
  std::string_view end;    // the whole line after it
  std::string (*print)();  // the generated part: whole lines, each ending in "\n"
};

// docs/configuration.md, deploy/record-converter.env and deploy/record_converter.1.
const std::vector<GeneratedPage>& GeneratedPages();

// One table per group of settings (variable, type, default, meaning), under a heading each.
std::string MarkdownSettings();
// A comment per setting (its meaning), then the setting commented out at its default.
std::string EnvFileSettings();
// A tagged paragraph per setting, under a subsection per group.
std::string ManPageSettings();

// text (the page as it is) with the part between the page's markers replaced by what print
// gives. Errors: "<path>: no line \"<marker>\"" when a marker is missing (the end marker is
// looked for after the begin marker).
errors::Result<std::string> Regenerate(const GeneratedPage& page, std::string_view text);

}  // namespace rc::config
