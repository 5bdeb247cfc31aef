// Hex text of byte strings: two lower-case digits per byte, high half first, no separators.
#pragma once

#include <string>
#include <string_view>

#include "platform/libs/errors/errors.h"

namespace crypto {

// Lower-case hex text of data; empty for empty data.
std::string HexEncode(std::string_view data);

// Bytes of a hex text; either case is accepted. Errors: "odd length hex string",
// "invalid hex character 'g' at offset 3" (non-printable characters shown as \xNN).
errors::Result<std::string> HexDecode(std::string_view text);

}  // namespace crypto
