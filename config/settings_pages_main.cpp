// Prints the pages of the settings table (settings_pages.h).
//
// Usage: settings_pages --write SOURCE_ROOT   rewrites the generated part of every page in place
//                                             and names each page it changed
//        settings_pages --print PAGE          prints the generated part of PAGE (its path from
//                                             the source root, e.g. docs/configuration.md)
// Exit status 0, or 1 with a message on standard error, or 2 for a bad command line.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "config/settings_pages.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "settings_pages: %s\n", message.c_str());
  return 1;
}

int Write(const std::filesystem::path& root) {
  for (const auto& page : rc::config::GeneratedPages()) {
    const std::filesystem::path path = root / page.path;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail("cannot read " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    auto fresh = rc::config::Regenerate(page, text.str());
    if (!fresh.ok()) return Fail(fresh.error().text());
    if (*fresh == text.str()) continue;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *fresh;
    out.close();
    if (!out) return Fail("cannot write " + path.string());
    std::printf("%s\n", std::string(page.path).c_str());
  }
  return 0;
}

int Print(std::string_view name) {
  for (const auto& page : rc::config::GeneratedPages()) {
    if (page.path != name) continue;
    std::fputs(page.print().c_str(), stdout);
    return 0;
  }
  return Fail("no generated page " + std::string(name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write") return Write(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "--print") return Print(argv[2]);
  std::fputs("usage: settings_pages --write SOURCE_ROOT | --print PAGE\n", stderr);
  return 2;
}
