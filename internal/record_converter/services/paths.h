// Object keys and the local paths made from them.
//
// Object keys are "/"-separated. Local files of a task lie under WORKING_DIR at the key's own
// path, so a key is checked with CheckSourceKey before any local path is made from it: a key that
// passes can never name a path outside WORKING_DIR.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/libs/errors/errors.h"

namespace services {

// The shortest equivalent of a "/"-separated path: repeated "/" collapsed, "." components
// dropped, ".." resolved against the component before it (and dropped right after a leading "/"),
// trailing "/" removed. The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// Whether path equals dir or lies below it; both must be clean.
bool IsWithin(std::string_view path, std::string_view dir);

// The text from the last "." to the end, provided no "/" follows that "."; otherwise "".
std::string_view Extension(std::string_view path);

// Everything up to and including the last "/"; "" when there is none.
std::string_view DirectoryPart(std::string_view key);

// Everything after the last "/" (the whole path when it has none).
std::string_view FileName(std::string_view path);

// The components of a "/"-separated text; empty components count ("" gives one empty component).
std::vector<std::string_view> SplitPath(std::string_view path);

// Refuses a key that must not become a local path: empty, absolute, with a ".." component or with
// a control character. Error: "invalid source path \"...\": <reason>".
errors::Error CheckSourceKey(std::string_view key);

}  // namespace services
