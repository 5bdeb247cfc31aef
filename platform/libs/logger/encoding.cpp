#include "platform/libs/logger/encoding.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

#include "platform/libs/text/hex.h"
#include "platform/libs/text/utf8.h"

namespace rc::logger::internal {
namespace {

void AppendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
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
          text::AppendHexByte(out, c);
          break;
        }
        if (const size_t len = text::DecodeRune(text).size; len > 0) {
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
    text::AppendHexByte(out, static_cast<unsigned char>(cp));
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
        const text::Rune rune = text::DecodeRune(text);
        const char32_t cp = rune.value;
        len = rune.size;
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

}  // namespace rc::logger::internal
