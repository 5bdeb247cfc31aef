#include "platform/libs/text/quote.h"

#include "platform/libs/text/hex.h"
#include "platform/libs/text/utf8.h"

namespace rc::text {
namespace {

void AppendEscapedByte(std::string& out, unsigned char b) {
  out += "\\x";
  AppendHexByte(out, b);
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  // Short of the full Unicode tables: the ranges that are not graphic and matter in practice.
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNotPrintable[] = {
      {0x80, 0xA0},        {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},      {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const auto& range : kNotPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const Rune rune = DecodeRune(s);
    if (rune.size == 0) {
      AppendEscapedByte(out, static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    const char32_t r = rune.value;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrint(r)) {
          out.append(s.substr(0, rune.size));
        } else if (r < 0x80) {
          AppendEscapedByte(out, static_cast<unsigned char>(r));
        } else {
          const int bytes = r < 0x10000 ? 2 : 4;
          out += r < 0x10000 ? "\\u" : "\\U";
          for (int i = bytes - 1; i >= 0; --i) {
            AppendHexByte(out, static_cast<unsigned char>(r >> (8 * i)));
          }
        }
    }
    s.remove_prefix(rune.size);
  }
  out += '"';
  return out;
}

std::string_view TrimQuotes(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace rc::text
