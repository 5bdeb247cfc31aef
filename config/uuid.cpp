#include "config/uuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

#include "platform/libs/text/hex.h"

namespace rc::config {

errors::Result<std::string> NewRandomUUID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    char reason[256] = "secure random source failed";
    if (unsigned long code = ERR_get_error(); code != 0)
      ERR_error_string_n(code, reason, sizeof reason);
    return errors::Error::New(std::string("read random bytes: ") + reason);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    text::AppendHexByte(out, b[i]);
  }
  return out;
}

}  // namespace rc::config
