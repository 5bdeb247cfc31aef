// Text conversions with the exact texts and error messages that operators see in configuration
// errors: quoting in the "%q" style and strict decimal/boolean parsing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/libs/errors/errors.h"

namespace strconv {

// The text in double quotes with special characters escaped: \" \\ \a \b \f \n \r \t \v, other
// control bytes as \xNN, invalid UTF-8 bytes as \xNN, non-printable runes as \uNNNN or
// \UNNNNNNNN; printable runes (ASCII and the common Unicode ranges) stay as they are.
std::string Quote(std::string_view text);

// A signed decimal integer with an optional "+" or "-" that fits in bit_size bits (1..64).
// Errors: "strconv.ParseInt: parsing %q: invalid syntax" and
// "strconv.ParseInt: parsing %q: value out of range".
errors::Result<int64_t> ParseInt(std::string_view text, int bit_size);

// Exactly one of 1 t T TRUE true True 0 f F FALSE false False.
// Error: "strconv.ParseBool: parsing %q: invalid syntax".
errors::Result<bool> ParseBool(std::string_view text);

}  // namespace strconv
