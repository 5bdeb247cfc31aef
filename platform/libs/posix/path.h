// "/"-separated path text: cleaning, joining, splitting and the parts of a path. Nothing here
// touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace rc::posix {

// The shortest equivalent of a "/"-separated path: repeated "/" collapsed, "." components
// dropped, ".." resolved against the component before it (and dropped right after a leading "/"),
// trailing "/" removed. The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// Whether path equals dir or lies below it; both must be clean.
bool IsWithin(std::string_view path, std::string_view dir);

// Everything up to and including the last "/"; "" when there is none.
std::string_view DirectoryPart(std::string_view path);

// Everything after the last "/" (the whole path when it has none).
std::string_view FileName(std::string_view path);

// The components of a "/"-separated text; empty components count ("" gives one empty component).
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace rc::posix
