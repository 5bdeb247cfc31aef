// Strict decimal and boolean parsing with the exact error messages that operators see in
// configuration errors (the text quoted as text::Quote does).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/libs/errors/errors.h"

namespace rc::strconv {

// A signed decimal integer with an optional "+" or "-" that fits in bit_size bits (1..64).
// Errors: "strconv.ParseInt: parsing %q: invalid syntax" and
// "strconv.ParseInt: parsing %q: value out of range".
errors::Result<int64_t> ParseInt(std::string_view text, int bit_size);

// Exactly one of 1 t T TRUE true True 0 f F FALSE false False.
// Error: "strconv.ParseBool: parsing %q: invalid syntax".
errors::Result<bool> ParseBool(std::string_view text);

}  // namespace rc::strconv
