#include "platform/libs/text/utf8.h"

#include <algorithm>

namespace rc::text {

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t size;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC0 && b0 <= 0xDF) {
    size = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF7) {
    size = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (s.size() < size) return {};
  for (size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {};
  return {r, size};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string ValidUtf8(std::string_view s, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(s.size(), max_bytes));
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    std::string_view piece = r.size == 0 ? std::string_view("\xEF\xBF\xBD") : s.substr(0, r.size);
    if (out.size() + piece.size() > max_bytes) break;
    out.append(piece);
    s.remove_prefix(r.size == 0 ? 1 : r.size);
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.size == 0) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

}  // namespace rc::text
