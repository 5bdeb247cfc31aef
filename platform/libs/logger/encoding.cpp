#include "platform/libs/logger/encoding.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

namespace logger::internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the start of text. Returns its length and sets cp, or returns 0
// for an invalid sequence (bad lead byte, truncation, overlong form, surrogate, beyond U+10FFFF).
size_t DecodeUTF8(std::string_view text, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Code points Go's unicode.IsPrint rejects, short of the full Unicode tables: controls, spaces
// other than U+0020, line and paragraph separators, the common format characters, private use
// and non-characters.
bool IsPrintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) ||
      (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 ||
      cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0x0600 && cp <= 0x0605) ||
      cp == 0x061C || cp == 0x06DD || cp == 0x070F || cp == 0x180E) {
    return false;
  }
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;  // private use
  if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;  // tags
  return true;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // Copy the run of plain ASCII at once.
      size_t n = 1;
      while (n < text.size()) {
        const auto d = static_cast<unsigned char>(text[n]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++n;
      }
      out.append(text.substr(0, n));
      text.remove_prefix(n);
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        }
        char32_t cp;
        if (const size_t len = DecodeUTF8(text, cp); len > 0) {
          out.append(text.substr(0, len));
          text.remove_prefix(len);
          continue;
        }
        out.append("\\ufffd");
    }
    text.remove_prefix(1);
  }
  out.push_back('"');
}

void AppendConsoleText(std::string& out, std::string_view text) {
  const auto escape = [&out](unsigned cp) {
    out.append("\\u00");
    out.push_back(kHex[cp >> 4]);
    out.push_back(kHex[cp & 0xF]);
  };
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x20 && c < 0x7F) {
      // Copy the run of printable ASCII at once.
      size_t n = 1;
      while (n < text.size() && static_cast<unsigned char>(text[n]) >= 0x20 &&
             static_cast<unsigned char>(text[n]) < 0x7F) {
        ++n;
      }
      out.append(text.substr(0, n));
      text.remove_prefix(n);
      continue;
    }
    size_t len = 1;
    switch (c) {
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x80) {
          escape(c);
          break;
        }
        char32_t cp;
        len = DecodeUTF8(text, cp);
        if (len == 0) {
          out.append("\\ufffd");
          len = 1;
        } else if (cp <= 0x9F) {
          escape(static_cast<unsigned>(cp));
        } else {
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
}

void AppendRFC3339(std::string& out, const std::tm& local, long nanos, long utc_offset_seconds) {
  fmt::format_to(std::back_inserter(out), "{:04d}-", local.tm_year + 1900);
  AppendTwoDigits(out, local.tm_mon + 1);
  out.push_back('-');
  AppendTwoDigits(out, local.tm_mday);
  out.push_back('T');
  AppendTwoDigits(out, local.tm_hour);
  out.push_back(':');
  AppendTwoDigits(out, local.tm_min);
  out.push_back(':');
  AppendTwoDigits(out, local.tm_sec);
  if (nanos > 0 && nanos < 1000000000) {
    char digits[9];
    long v = nanos;
    for (int i = 8; i >= 0; --i, v /= 10) digits[i] = static_cast<char>('0' + v % 10);
    int len = 9;
    while (digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(len));
  }
  if (utc_offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(utc_offset_seconds < 0 ? '-' : '+');
  const long minutes = std::labs(utc_offset_seconds) / 60;
  AppendTwoDigits(out, static_cast<int>(minutes / 60));
  out.push_back(':');
  AppendTwoDigits(out, static_cast<int>(minutes % 60));
}

void AppendNow(std::string& out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  if (localtime_r(&now.tv_sec, &local) == nullptr) {
    gmtime_r(&now.tv_sec, &local);
    local.tm_gmtoff = 0;
  }
  AppendRFC3339(out, local, now.tv_nsec, local.tm_gmtoff);
}

void AppendShortCaller(std::string& out, std::string_view file, unsigned line) {
  if (file.empty()) {
    out.append("undefined");
    return;
  }
  if (const size_t last = file.rfind('/'); last != std::string_view::npos && last > 0) {
    if (const size_t prev = file.rfind('/', last - 1); prev != std::string_view::npos) {
      file.remove_prefix(prev + 1);
    }
  }
  out.append(file);
  out.push_back(':');
  fmt::format_to(std::back_inserter(out), "{}", line);
}

std::string GoQuote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t cp;
    const size_t len = DecodeUTF8(text, cp);
    if (len == 0) {
      const auto b = static_cast<unsigned char>(text[0]);
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      text.remove_prefix(1);
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (IsPrintable(cp)) {
      out.append(text.substr(0, len));
    } else {
      switch (cp) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(cp));
          } else if (cp < 0x10000) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
          } else {
            fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(cp));
          }
      }
    }
    text.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

}  // namespace logger::internal
