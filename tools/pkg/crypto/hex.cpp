#include "tools/pkg/crypto/hex.h"

#include <fmt/format.h>

namespace crypto {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

errors::Error InvalidCharacter(char c, size_t offset) {
  auto u = static_cast<unsigned char>(c);
  std::string shown = (u >= 0x20 && u < 0x7f) ? fmt::format("'{}'", c) : fmt::format("\\x{:02x}", u);
  return errors::Error::New(fmt::format("invalid hex character {} at offset {}", shown, offset));
}

}  // namespace

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0f];
  }
  return out;
}

errors::Result<std::string> HexDecode(std::string_view text) {
  // Bad characters are reported before a bad length, so the more telling error wins.
  for (size_t i = 0; i < text.size(); ++i) {
    if (DigitValue(text[i]) < 0) return InvalidCharacter(text[i], i);
  }
  if (text.size() % 2 != 0) return errors::Error::New("odd length hex string");
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(DigitValue(text[2 * i]) << 4 | DigitValue(text[2 * i + 1]));
  }
  return out;
}

}  // namespace crypto
