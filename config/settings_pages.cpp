#include "config/settings_pages.h"

#include <cctype>

#include "config/settings.h"

namespace rc::config {
namespace {

// The width of the env file's comment lines, as its hand-written ones.
constexpr size_t kCommentColumns = 96;

// What an absent variable that is not required gives: its default, or its type's zero value
// ("" for strings and lists).
std::string AbsentValue(const Setting& s) {
  if (s.need == Need::kDefault) return std::string(s.fallback);
  const std::string_view type = TypeName(s.ref);
  if (type == "integer") return "0";
  if (type == "boolean") return "false";
  return "";
}

// The default as the tables show it.
std::string DefaultText(const Setting& s) {
  if (s.need == Need::kRequired) return "required";
  const std::string value = AbsentValue(s);
  return value.empty() ? "empty" : value;
}

// text with every `code` span's backquotes dropped, or set in bold for the man page.
std::string PlainText(std::string_view text, bool bold) {
  std::string out;
  bool open = false;
  for (char ch : text) {
    if (ch != '`') {
      out += ch;
    } else if (bold) {
      out += open ? "\\fR" : "\\fB";
      open = !open;
    } else {
      open = !open;
    }
  }
  return out;
}

// A sentence: the first letter in upper case and a full stop at the end.
std::string Sentence(std::string text) {
  for (char& ch : text) {
    if (std::isalpha(static_cast<unsigned char>(ch))) {
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      break;
    }
  }
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// text as "# " comment lines of at most kCommentColumns, broken at blanks.
std::string CommentLines(std::string_view text) {
  std::string out;
  std::string line = "#";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = text.find(' ', pos);
    if (next == std::string_view::npos) next = text.size();
    const std::string_view word = text.substr(pos, next - pos);
    if (line.size() > 1 && line.size() + 1 + word.size() > kCommentColumns) {
      out += line + "\n";
      line = "#";
    }
    line += " ";
    line += word;
    pos = next + 1;
  }
  return out + line + "\n";
}

// The link of a see-also from the source root (targets are relative to docs/).
std::string FromRoot(std::string_view target) {
  if (target.starts_with("#")) return "docs/configuration.md" + std::string(target);
  return "docs/" + std::string(target);
}

// Escapes what roff would read as markup: backslashes (other than our own font changes) and
// hyphens, and a dot or quote at the start of a line.
std::string Roff(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '\\' && (text.substr(i, 3) == "\\fB" || text.substr(i, 3) == "\\fR")) {
      out += text.substr(i, 3);
      i += 2;
    } else if (ch == '\\') {
      out += "\\e";
    } else if (ch == '-') {
      out += "\\-";
    } else {
      out += ch;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

std::string MarkdownSettings() {
  std::string out;
  for (const auto& group : SettingGroups()) {
    if (!out.empty()) out += "\n";
    out += "### " + std::string(group.title) + "\n\n";
    if (!group.note.empty()) out += std::string(group.note) + "\n\n";
    out += "| variable | type | default | meaning |\n|---|---|---|---|\n";
    for (const auto& s : group.settings) {
      out += "| `" + std::string(s.name) + "` | " + std::string(TypeName(s.ref)) + " | " +
             DefaultText(s) + " | " + std::string(s.meaning);
      if (!s.see.title.empty()) {
        out += " ([" + std::string(s.see.title) + "](" + std::string(s.see.target) + "))";
      }
      out += " |\n";
    }
  }
  return out;
}

std::string EnvFileSettings() {
  std::string out;
  for (const auto& group : SettingGroups()) {
    std::string title = "# --- " + std::string(group.title) + " ";
    title.append(kCommentColumns > title.size() ? kCommentColumns - title.size() : 0, '-');
    out += "\n" + title + "\n";
    if (!group.note.empty()) out += CommentLines(PlainText(group.note, false));
    for (const auto& s : group.settings) {
      std::string meaning = Sentence(PlainText(s.meaning, false));
      if (s.need == Need::kRequired) meaning.insert(0, "Required. ");
      if (!s.see.title.empty()) meaning += " See " + FromRoot(s.see.target) + ".";
      out += CommentLines(meaning);
      const std::string value = s.need == Need::kRequired ? "" : AbsentValue(s);
      out += "#" + std::string(s.name) + "=" + value + "\n";
    }
  }
  return out;
}

std::string ManPageSettings() {
  std::string out;
  for (const auto& group : SettingGroups()) {
    out += ".SS " + std::string(group.title) + "\n";
    if (!group.note.empty()) out += Roff(PlainText(group.note, true)) + "\n";
    for (const auto& s : group.settings) {
      out += ".TP\n.B " + std::string(s.name) + "\n";
      out += Roff(Sentence(PlainText(s.meaning, true))) + "\n";
      out += s.need == Need::kRequired ? std::string("Required.")
                                       : Roff("Default: " + DefaultText(s) + ".");
      out += "\n";
    }
  }
  return out;
}

const std::vector<GeneratedPage>& GeneratedPages() {
  static const std::vector<GeneratedPage> kPages = {
      {"docs/configuration.md",
       "<!-- BEGIN SETTINGS: printed from config/settings.cpp by scripts/gen_settings.sh -->",
       "<!-- END SETTINGS -->", MarkdownSettings},
      {"deploy/record-converter.env",
       "# BEGIN SETTINGS: printed from config/settings.cpp by scripts/gen_settings.sh",
       "# END SETTINGS", EnvFileSettings},
      {"deploy/record_converter.1",
       ".\\\" BEGIN SETTINGS: printed from config/settings.cpp by scripts/gen_settings.sh",
       ".\\\" END SETTINGS", ManPageSettings},
  };
  return kPages;
}

errors::Result<std::string> Regenerate(const GeneratedPage& page, std::string_view text) {
  // The offset just past the whole line marker, looked for from offset from; npos when absent.
  auto past_line = [&](std::string_view marker, size_t from) -> size_t {
    for (size_t at = text.find(marker, from); at != std::string_view::npos;
         at = text.find(marker, at + 1)) {
      const size_t after = at + marker.size();
      const bool starts_line = at == 0 || text[at - 1] == '\n';
      if (starts_line && after < text.size() && text[after] == '\n') return after + 1;
    }
    return std::string_view::npos;
  };
  auto missing = [&](std::string_view marker) {
    return errors::Error::New(std::string(page.path) + ": no line \"" + std::string(marker) + "\"");
  };
  const size_t body = past_line(page.begin, 0);
  if (body == std::string_view::npos) return missing(page.begin);
  const size_t end_line = past_line(page.end, body);
  if (end_line == std::string_view::npos) return missing(page.end);
  const size_t body_end = end_line - page.end.size() - 1;
  return std::string(text.substr(0, body)) + page.print() + std::string(text.substr(body_end));
}

}  // namespace rc::config
