// Quoting of texts for messages, in the style of Go's %q, so that any bytes show unambiguously on
// one line.
#pragma once

#include <string>
#include <string_view>

namespace rc::text {

// The text in double quotes with \" \\ \a \b \f \n \r \t \v escaped, other control bytes and
// bytes of invalid UTF-8 as \xNN, and code points that do not print (controls, separators, format
// characters, private use, non-characters, unassigned tags) as \uNNNN or \UNNNNNNNN; other UTF-8
// stays as it is.
std::string Quote(std::string_view s);

// Whether r prints as itself in Quote.
bool IsPrint(char32_t r);

// s without one pair of surrounding double quotes; s itself when it has none (as in ETag values).
std::string_view TrimQuotes(std::string_view s);

}  // namespace rc::text
