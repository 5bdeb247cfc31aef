// Hex text of bytes: two digits per byte, high half first, no separators.
#pragma once

#include <string>
#include <string_view>

#include "platform/libs/errors/errors.h"

namespace rc::text {

enum class HexCase { kLower, kUpper };

// Appends the two digits of b.
void AppendHexByte(std::string& out, unsigned char b, HexCase hex_case = HexCase::kLower);

// The hex text of data; empty for empty data.
std::string HexEncode(std::string_view data, HexCase hex_case = HexCase::kLower);

// The value of one hex digit of either case, or -1 when c is none.
int HexDigitValue(char c);

// The bytes of a hex text; either case is accepted. Bad characters are reported before a bad
// length. Errors: "invalid hex character 'g' at offset 3" (a non-printable character shown as
// \xNN), "odd length hex string".
errors::Result<std::string> HexDecode(std::string_view hex);

}  // namespace rc::text
