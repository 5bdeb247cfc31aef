#include "platform/libs/strconv/strconv.h"

#include <cstdint>
#include <limits>

#include "platform/libs/text/quote.h"

namespace rc::strconv {
namespace {

errors::Error NumError(std::string_view func, std::string_view text, std::string_view what) {
  std::string msg = "strconv.";
  msg.append(func).append(": parsing ").append(text::Quote(text)).append(": ").append(what);
  return errors::Error::New(std::move(msg));
}

}  // namespace

errors::Result<int64_t> ParseInt(std::string_view text, int bit_size) {
  constexpr std::string_view kFunc = "ParseInt";
  if (bit_size < 1 || bit_size > 64) bit_size = 64;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return NumError(kFunc, text, "invalid syntax");
  // As in two steps: the digits as an unsigned number of bit_size bits (an overflow ends the
  // scan), then the signed range.
  const uint64_t max_unsigned =
      bit_size == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bit_size) - 1;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return NumError(kFunc, text, "invalid syntax");
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (max_unsigned - d) / 10) return NumError(kFunc, text, "value out of range");
    n = n * 10 + d;
  }
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if ((!negative && n >= cutoff) || (negative && n > cutoff)) {
    return NumError(kFunc, text, "value out of range");
  }
  if (negative) {
    return n == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(n);
  }
  return static_cast<int64_t>(n);
}

errors::Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return NumError("ParseBool", text, "invalid syntax");
}

}  // namespace rc::strconv
