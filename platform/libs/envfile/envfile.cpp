#include "platform/libs/envfile/envfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "platform/libs/posix/error.h"
#include "platform/libs/posix/file.h"
#include "platform/libs/text/quote.h"
#include "platform/libs/text/utf8.h"

extern char** environ;

namespace rc::envfile {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool IsSpace(char c) { return IsBlank(c) || c == '\n'; }
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}
bool IsReferenceChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string NormalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// The character at s[i] (a lone byte when no valid UTF-8 starts there), so that the error names
// the character rather than half of it.
std::string_view CharAt(std::string_view s, size_t i) {
  return s.substr(i, std::max<size_t>(text::DecodeRune(s.substr(i)).size, 1));
}

// In double-quoted values: \n and \r become LF and CR; then a backslash before any character
// but "$" is dropped ("\$" is left for Expand, which keeps the reference literal).
std::string Unescape(std::string_view s) {
  std::string step;
  step.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n') {
      const char c = s[i + 1];
      if (c == 'n') {
        step += '\n';
      } else if (c == 'r') {
        step += '\r';
      } else {
        step += '\\';
        step += c;
      }
      ++i;
      continue;
    }
    step += s[i];
  }
  std::string out;
  out.reserve(step.size());
  for (size_t i = 0; i < step.size(); ++i) {
    if (step[i] == '\\' && i + 1 < step.size() && step[i + 1] != '$') {
      out += step[++i];
      continue;
    }
    out += step[i];
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : src_(NormalizeLineEnds(text)) {}

  errors::Result<std::vector<Assignment>> Run() {
    while (NextStatement()) {
      statement_ = pos_;
      std::string name;
      if (auto err = ReadName(&name); !err.ok()) return err;
      std::string value;
      if (auto err = ReadValue(name, &value); !err.ok()) return err;
      if (value.find('\0') != std::string::npos) {
        return errors::Error::New("unexpected character " + text::Quote(std::string_view("\0", 1)) +
                                  " in value of " + text::Quote(name) + OnLine(statement_));
      }
      total_ += value.size();
      if (total_ > kMaxTotalBytes) {
        return errors::Error::New("values longer than " + std::to_string(kMaxTotalBytes) +
                                  " bytes in total after expansion, at " + text::Quote(name) +
                                  OnLine(statement_));
      }
      assigned_[name] = value;
      out_.push_back(Assignment{std::move(name), std::move(value)});
    }
    return std::move(out_);
  }

 private:
  // Skips blank lines and comments; false at the end of the text.
  bool NextStatement() {
    while (true) {
      while (pos_ < src_.size() && IsSpace(src_[pos_])) ++pos_;
      if (pos_ >= src_.size()) return false;
      if (src_[pos_] != '#') return true;
      pos_ = src_.find('\n', pos_);
      if (pos_ == std::string::npos) return false;
    }
  }

  // " on line N" for a position (lines counted from 1), for error texts, which never quote the
  // statement itself: it may hold a secret.
  std::string OnLine(size_t pos) const {
    size_t line = 1;
    for (size_t i = 0; i < pos && i < src_.size(); ++i) line += src_[i] == '\n' ? 1 : 0;
    return " on line " + std::to_string(line);
  }

  errors::Error TooLong(const std::string& name) const {
    return errors::Error::New("value of " + text::Quote(name) + OnLine(statement_) +
                              " longer than " + std::to_string(kMaxValueBytes) +
                              " bytes after expansion");
  }

  errors::Error ReadName(std::string* name) {
    constexpr std::string_view kExport = "export";
    if (std::string_view(src_).substr(pos_).starts_with(kExport)) {
      const size_t after = pos_ + kExport.size();
      if (after == src_.size() || IsSpace(src_[after])) {
        pos_ = after;
        while (pos_ < src_.size() && IsBlank(src_[pos_])) ++pos_;
        if (pos_ == src_.size() || src_[pos_] == '\n') {
          return errors::Error::New("zero length string");
        }
      }
    }
    const size_t start = pos_;
    for (size_t i = start; i < src_.size(); ++i) {
      const char c = src_[i];
      if (c == '=' || c == ':') {
        std::string_view n = TrimBlanks(std::string_view(src_).substr(start, i - start));
        if (n.empty()) return errors::Error::New("zero length string");
        *name = std::string(n);
        pos_ = i + 1;
        return {};
      }
      if (IsBlank(c) || IsNameChar(c)) continue;
      return errors::Error::New("unexpected character " + text::Quote(CharAt(src_, i)) +
                                " in variable name" + OnLine(i));
    }
    return errors::Error::New("unexpected end of input in variable name" + OnLine(start));
  }

  errors::Error ReadValue(const std::string& name, std::string* value) {
    const size_t after_separator = pos_;
    while (pos_ < src_.size() && IsBlank(src_[pos_])) ++pos_;
    if (pos_ < src_.size() && (src_[pos_] == '"' || src_[pos_] == '\'')) {
      return ReadQuoted(name, value);
    }
    size_t eol = pos_;
    while (eol < src_.size() && src_[eol] != '\n' && src_[eol] != '\r') ++eol;
    std::string_view line = std::string_view(src_).substr(after_separator, eol - after_separator);
    // The last "#" that follows a blank starts a comment.
    for (size_t i = line.size(); i-- > 1;) {
      if (line[i] == '#' && IsBlank(line[i - 1])) {
        line = line.substr(0, i);
        break;
      }
    }
    if (auto err = Expand(name, TrimBlanks(line), value); !err.ok()) return err;
    pos_ = eol;
    return {};
  }

  errors::Error ReadQuoted(const std::string& name, std::string* value) {
    const char quote = src_[pos_];
    for (size_t i = pos_ + 1; i < src_.size(); ++i) {
      if (src_[i] != quote || src_[i - 1] == '\\') continue;
      std::string_view inner = std::string_view(src_).substr(pos_ + 1, i - pos_ - 1);
      if (quote == '"') {
        if (auto err = Expand(name, Unescape(inner), value); !err.ok()) return err;
      } else if (inner.size() > kMaxValueBytes) {
        return TooLong(name);
      } else {
        *value = std::string(inner);
      }
      pos_ = i + 1;
      return {};
    }
    return errors::Error::New("unterminated quoted value of " + text::Quote(name) + OnLine(pos_));
  }

  // $NAME and ${NAME} from the names assigned so far; "\$" keeps the "$" literally. A value may
  // not grow beyond kMaxValueBytes: references to references multiply its length.
  errors::Error Expand(const std::string& name, std::string_view s, std::string* result) const {
    if (s.size() > kMaxValueBytes) return TooLong(name);
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
        out += '$';
        i += 2;
        continue;
      }
      if (s[i] != '$') {
        out += s[i++];
        continue;
      }
      const bool braced = i + 1 < s.size() && s[i + 1] == '{';
      size_t name_start = i + (braced ? 2 : 1);
      size_t name_end = name_start;
      while (name_end < s.size() && IsReferenceChar(s[name_end])) ++name_end;
      const bool closed = braced && name_end < s.size() && s[name_end] == '}';
      if (name_end == name_start || (braced && !closed)) {
        out += s[i++];  // not a reference: a literal "$"
        continue;
      }
      auto it = assigned_.find(std::string(s.substr(name_start, name_end - name_start)));
      if (it != assigned_.end()) {
        if (out.size() + it->second.size() > kMaxValueBytes) return TooLong(name);
        out += it->second;
      }
      i = name_end + (closed ? 1 : 0);
    }
    // Literal text after a reference can still carry the value past the cap.
    if (out.size() > kMaxValueBytes) return TooLong(name);
    *result = std::move(out);
    return {};
  }

  const std::string src_;
  size_t pos_ = 0;
  size_t statement_ = 0;  // where the current statement starts
  size_t total_ = 0;      // bytes of all values so far
  std::unordered_map<std::string, std::string> assigned_;
  std::vector<Assignment> out_;
};

}  // namespace

errors::Result<std::vector<Assignment>> Parse(std::string_view text) {
  try {
    return Parser(text).Run();
  } catch (const std::bad_alloc&) {
    return errors::Error::New("out of memory");
  }
}

errors::Error Apply(const std::vector<Assignment>& assignments) {
  std::unordered_set<std::string> present;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos) present.emplace(entry.substr(0, eq));
  }
  for (const auto& a : assignments) {
    if (present.contains(a.name)) continue;
    if (::setenv(a.name.c_str(), a.value.c_str(), 1) != 0) {
      return posix::PosixError("setenv", a.name, errno);
    }
  }
  return {};
}

errors::Error Load(const std::string& path) {
  try {
    auto text = posix::ReadFile(path, kMaxFileBytes);
    if (!text.ok()) return text.error();
    auto parsed = Parse(*text);
    if (!parsed.ok()) return parsed.error();
    return Apply(*parsed);
  } catch (const std::bad_alloc&) {
    return errors::Error::New("out of memory");
  }
}

}  // namespace rc::envfile
