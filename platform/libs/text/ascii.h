// ASCII case, independent of the locale (protocol tokens, header names, error texts).
#pragma once

#include <string>
#include <string_view>

namespace rc::text {

inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// s with A-Z turned into a-z; other bytes stay.
std::string AsciiToLower(std::string_view s);

// s with a-z turned into A-Z; other bytes stay.
std::string AsciiToUpper(std::string_view s);

// Whether a and b are equal when A-Z and a-z count as the same.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

}  // namespace rc::text
