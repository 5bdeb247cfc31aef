// UTF-8 decoding and encoding of single code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rc::text {

// One decoded code point and the number of bytes it took.
struct Rune {
  char32_t value = 0;
  size_t size = 0;  // 0: no valid encoding at the start of the text
};

// Decodes the code point at the start of s. Size 0 for empty text and for bytes that are no valid
// encoding: a bad lead byte, a truncated sequence, an overlong form, a surrogate, a value above
// U+10FFFF.
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r; a surrogate or a value above U+10FFFF appends nothing.
void AppendRune(std::string& out, char32_t r);

// s as valid UTF-8 of at most max_bytes: every byte that starts no valid encoding (see
// DecodeRune) becomes U+FFFD, and the text is cut before the first character that would not fit
// whole. Peers that check UTF-8 (protobuf's string fields) refuse anything else.
std::string ValidUtf8(std::string_view s, size_t max_bytes = std::string::npos);

// Whether s is valid UTF-8 throughout.
bool IsValidUtf8(std::string_view s);

}  // namespace rc::text
