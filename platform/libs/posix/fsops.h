// File-system steps with error texts that name the operation and the path, e.g.
// "mkdir records/A: permission denied", "unlinkat records/A/x: read-only file system".
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/libs/errors/errors.h"

namespace rc::posix {

// Creates dir and all missing parents with mode (less umask); an existing directory is fine, an
// existing non-directory is "mkdir <path>: not a directory".
errors::Error MkdirAll(const std::string& dir, mode_t mode);

// Removes path and, if it is a directory, everything in it, never following symbolic links. A
// missing path is no error.
errors::Error RemoveAll(const std::string& path);

// Removes the entries of the open directory dirfd (named path in errors), recursively, never
// following symbolic links; dirfd itself stays open and the directory stays.
errors::Error RemoveContentsAt(int dirfd, const std::string& path);

}  // namespace rc::posix
