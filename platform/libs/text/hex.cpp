#include "platform/libs/text/hex.h"

#include <fmt/format.h>

namespace rc::text {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

errors::Error InvalidCharacter(char c, size_t offset) {
  const auto u = static_cast<unsigned char>(c);
  std::string shown =
      (u >= 0x20 && u < 0x7f) ? fmt::format("'{}'", c) : fmt::format("\\x{:02x}", u);
  return errors::Error::New(fmt::format("invalid hex character {} at offset {}", shown, offset));
}

}  // namespace

void AppendHexByte(std::string& out, unsigned char b, HexCase hex_case) {
  const char* digits = hex_case == HexCase::kUpper ? kUpperDigits : kLowerDigits;
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 0x0f]);
}

std::string HexEncode(std::string_view data, HexCase hex_case) {
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) AppendHexByte(out, static_cast<unsigned char>(c), hex_case);
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

errors::Result<std::string> HexDecode(std::string_view hex) {
  for (size_t i = 0; i < hex.size(); ++i) {
    if (HexDigitValue(hex[i]) < 0) return InvalidCharacter(hex[i], i);
  }
  if (hex.size() % 2 != 0) return errors::Error::New("odd length hex string");
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(HexDigitValue(hex[2 * i]) << 4 | HexDigitValue(hex[2 * i + 1]));
  }
  return out;
}

}  // namespace rc::text
