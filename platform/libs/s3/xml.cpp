#include "platform/libs/s3/xml.h"

#include <cstdint>

#include "platform/libs/text/hex.h"
#include "platform/libs/text/utf8.h"

namespace rc::s3::xml {
namespace {

bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':';
}

// Longest entity between "&" and ";" ("#x10FFFF"); a longer one is no entity.
constexpr size_t kMaxEntityChars = 9;

// Linear in the text: the ";" of an entity is only looked for within kMaxEntityChars + 1 of its
// "&", so a text of many "&" and no ";" costs no more than any other.
std::string Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    // Every entity starts with a letter or "#".
    const char next = i + 1 < text.size() ? text[i + 1] : ' ';
    if (next != '#' && !((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z'))) {
      out.push_back('&');
      continue;
    }
    const size_t semi = text.substr(i + 1, kMaxEntityChars + 1).find(';');
    if (semi == std::string_view::npos) {
      out.push_back('&');
      continue;
    }
    std::string_view ent = text.substr(i + 1, semi);
    if (ent == "amp")
      out.push_back('&');
    else if (ent == "lt")
      out.push_back('<');
    else if (ent == "gt")
      out.push_back('>');
    else if (ent == "quot")
      out.push_back('"');
    else if (ent == "apos")
      out.push_back('\'');
    else if (ent.size() > 1 && ent[0] == '#') {
      uint32_t cp = 0;
      bool hex = ent[1] == 'x' || ent[1] == 'X';
      bool ok = ent.size() > (hex ? 2u : 1u);
      for (size_t j = hex ? 2 : 1; j < ent.size() && ok; ++j) {
        char c = ent[j];
        const int d = hex ? text::HexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        if (cp > 0x10FFFF) ok = false;
      }
      if (!ok) {
        out.push_back('&');
        continue;
      }
      if (cp != 0) text::AppendRune(out, cp);  // a NUL character is no XML
    } else {
      out.push_back('&');
      continue;
    }
    i += semi + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> ElementText(std::string_view doc, std::string_view name) {
  size_t pos = 0;
  while ((pos = doc.find('<', pos)) != std::string_view::npos) {
    size_t start = pos + 1;
    if (doc.substr(start, name.size()) != name) {
      pos = start;
      continue;
    }
    size_t after = start + name.size();
    if (after >= doc.size() || NameChar(doc[after])) {
      pos = start;
      continue;
    }
    size_t close = doc.find('>', after);
    if (close == std::string_view::npos) return std::nullopt;
    if (doc[close - 1] == '/') return std::string();
    std::string end_tag = "</" + std::string(name);
    size_t end = doc.find(end_tag, close + 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view raw = doc.substr(close + 1, end - close - 1);
    // CDATA sections keep their text as is.
    if (raw.substr(0, 9) == "<![CDATA[" && raw.size() >= 12 &&
        raw.substr(raw.size() - 3) == "]]>") {
      return std::string(raw.substr(9, raw.size() - 12));
    }
    return Decode(raw);
  }
  return std::nullopt;
}

std::string RootName(std::string_view doc) {
  size_t pos = 0;
  while ((pos = doc.find('<', pos)) != std::string_view::npos) {
    if (pos + 1 < doc.size() && (doc[pos + 1] == '?' || doc[pos + 1] == '!')) {
      pos += 1;
      continue;
    }
    size_t end = pos + 1;
    while (end < doc.size() && NameChar(doc[end])) ++end;
    return std::string(doc.substr(pos + 1, end - pos - 1));
  }
  return {};
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace rc::s3::xml
