#include "platform/libs/strconv/strconv.h"

#include <cstdint>
#include <limits>

namespace strconv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 rune at s[0]; returns the rune and its width, or -1 and width 1 when the
// bytes are not a valid encoding (overlong forms, surrogates and values above U+10FFFF included).
std::pair<int32_t, size_t> DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t width;
  int32_t r;
  int32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < width) return {-1, 1};
  for (size_t i = 1; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, width};
}

// Non-ASCII runes that are not graphic: controls, separators, format characters, private use
// and noncharacters. Unassigned code points outside these ranges are taken as printable.
bool IsPrintableNonASCII(int32_t r) {
  struct Range {
    int32_t lo, hi;
  };
  static constexpr Range kNotPrintable[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const auto& range : kNotPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

errors::Error NumError(std::string_view func, std::string_view text, std::string_view what) {
  std::string msg = "strconv.";
  msg.append(func).append(": parsing ").append(Quote(text)).append(": ").append(what);
  return errors::Error::New(std::move(msg));
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    auto [r, width] = DecodeRune(text.substr(i));
    if (r < 0) {
      AppendHexByte(out, static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    const std::string_view raw = text.substr(i, width);
    i += width;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x80) {
      if (r < ' ' || r == 0x7F) {
        AppendHexByte(out, static_cast<unsigned char>(r));
      } else {
        out += static_cast<char>(r);
      }
    } else if (IsPrintableNonASCII(r)) {
      out.append(raw);
    } else {
      const int digits = r < 0x10000 ? 4 : 8;
      out += r < 0x10000 ? "\\u" : "\\U";
      for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    }
  }
  out += '"';
  return out;
}

errors::Result<int64_t> ParseInt(std::string_view text, int bit_size) {
  constexpr std::string_view kFunc = "ParseInt";
  if (bit_size < 1 || bit_size > 64) bit_size = 64;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return NumError(kFunc, text, "invalid syntax");
  // As in two steps: the digits as an unsigned number of bit_size bits (an overflow ends the
  // scan), then the signed range.
  const uint64_t max_unsigned = bit_size == 64 ? std::numeric_limits<uint64_t>::max()
                                               : (uint64_t{1} << bit_size) - 1;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return NumError(kFunc, text, "invalid syntax");
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (max_unsigned - d) / 10) return NumError(kFunc, text, "value out of range");
    n = n * 10 + d;
  }
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if ((!negative && n >= cutoff) || (negative && n > cutoff)) {
    return NumError(kFunc, text, "value out of range");
  }
  if (negative) {
    return n == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  }
  return static_cast<int64_t>(n);
}

errors::Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return NumError("ParseBool", text, "invalid syntax");
}

}  // namespace strconv
