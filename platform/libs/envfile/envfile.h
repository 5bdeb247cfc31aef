// Loader of environment files ("NAME=value" lines) into the process environment.
//
// Grammar (whole text; CR LF is read as LF):
//   - blank lines are skipped; a statement whose first non-blank character is "#" is a comment;
//   - statement: ["export" blanks] name ("=" | ":") value; the name holds ASCII letters, digits,
//     "_", "." and blanks (trailing blanks dropped);
//   - a value starting with ' or " runs to the next such quote not preceded by a backslash, over
//     several lines if need be; single-quoted values are literal; in double-quoted values \n and
//     \r become LF and CR, a backslash before any other character but "$" is dropped, and
//     references are expanded;
//   - an unquoted value runs to the end of its line (LF, or a lone CR); a "#" that follows a
//     blank starts a comment (the last such "#" counts); the value is trimmed of blanks and
//     references are expanded;
//   - a reference is $NAME or ${NAME} (NAME: A-Z, 0-9, _) and expands to the value assigned
//     earlier in the same file, or to nothing; the process environment is never consulted;
//     "\$" keeps the reference literally, without the backslash.
//
// Limits: the file may hold at most kMaxFileBytes, each value at most kMaxValueBytes after
// expansion, and all values together at most kMaxTotalBytes, so that a hostile file cannot
// exhaust memory (each reference can multiply a value's length).
//
// Errors never quote the statement's text, which may hold a secret; they name the line (counted
// from 1) and, where it is known, the variable:
//   "unexpected character %q in variable name on line %d" (the one offending character),
//   "zero length string" (a statement without a name, e.g. "export" alone or "=x"),
//   "unexpected end of input in variable name on line %d" (a last statement without "=" or ":"),
//   "unterminated quoted value of %q on line %d" (the variable; the line of the opening quote),
//   "unexpected character %q in value of %q on line %d" (a NUL byte, which no environment can
//   hold),
//   "value of %q on line %d longer than 1048576 bytes after expansion",
//   "values longer than 8388608 bytes in total after expansion, at %q on line %d",
//   "out of memory".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/libs/errors/errors.h"

namespace rc::envfile {

inline constexpr size_t kMaxFileBytes = 1u << 20;
inline constexpr size_t kMaxValueBytes = 1u << 20;
inline constexpr size_t kMaxTotalBytes = 8u << 20;

struct Assignment {
  std::string name;
  std::string value;
  bool operator==(const Assignment&) const = default;
};

// Pure: the assignments of the text in file order (a name may repeat; the later one wins).
errors::Result<std::vector<Assignment>> Parse(std::string_view text);

// Sets every assigned name that is absent from the process environment; a present variable,
// even an empty one, keeps its value. Not thread-safe (setenv): call before other threads exist.
errors::Error Apply(const std::vector<Assignment>& assignments);

// Reads the file whole, parses it and only then applies it, so a failure sets nothing.
// File errors read "open %s: <reason>" or "read %s: <reason>"; a file beyond the size cap gives
// "read %s: file larger than 1048576 bytes".
errors::Error Load(const std::string& path);

}  // namespace rc::envfile
