// The working directory as a jail.
//
// Object keys come from a bucket other systems write, and a symbolic link planted anywhere under
// WORKING_DIR would otherwise let a task write, read or delete outside it. Every file and directory
// under the root is therefore reached from a descriptor of the root without following a symbolic
// link at any component: with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has
// it, otherwise by opening one component at a time with O_NOFOLLOW. A symbolic link met on the way
// fails the operation with an error that wraps ErrSymlinkInWorkingDir and touches nothing.
//
// Everything created here is private whatever the umask: directories 0700, files 0600.
//
// Paths are given and reported as the callers build them (the root joined with the key), so error
// texts read like "open records/A/B/rec.ts: no such file or directory"; a path outside the root is
// refused. The root itself may be reached through symbolic links: it is the operator's choice.
//
// All operations are safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "platform/libs/errors/errors.h"
#include "platform/libs/posix/unique_fd.h"

namespace rc::posix {

// "symbolic link not followed in the working directory".
extern const errors::Error ErrSymlinkInWorkingDir;

enum class OpenMode {
  kRead,    // an existing regular file, read only
  kCreate,  // read and write, created (0600) or truncated
};

class Jail {
 public:
  enum class Resolver {
    kBest,  // openat2 where the kernel has it, else component walks
    kWalk,  // component walks only (what older kernels get)
  };

  // root: WORKING_DIR as configured; it is cleaned.
  explicit Jail(std::string_view root, Resolver resolver = Resolver::kBest);

  const std::string& root() const { return root_; }
  // Whether lookups go through openat2 (false when the kernel lacks it or kWalk was asked for).
  bool UsesOpenat2() const;

  // Creates dir and all missing directories up to it (the root included), each 0700. An existing
  // directory is fine; something else in the way is "mkdir <path>: not a directory".
  errors::Error MkdirAll(const std::string& dir) const;

  // Opens a regular file. kCreate truncates an existing one only when it is a regular file with a
  // single link (never one linked from elsewhere). Errors: "open <path>: <reason>".
  errors::Result<UniqueFd> OpenFile(const std::string& path, OpenMode mode) const;

  // Removes one file (or symbolic link, which is not followed); a missing one is no error.
  errors::Error Unlink(const std::string& path) const;
  // Removes an empty directory (a missing one is no error): "remove <dir>: <reason>" otherwise.
  errors::Error Rmdir(const std::string& dir) const;
  // Removes path and, if it is a directory, everything in it; a missing path is no error.
  errors::Error RemoveAll(const std::string& path) const;
  // Removes dir when it has no entries; listing errors, a missing directory included ("open <dir>:
  // no such file or directory"), and removal errors are returned.
  errors::Error RemoveDirIfEmpty(const std::string& dir) const;

  // For a path that another program is about to create or overwrite by name: an error when it is
  // a symbolic link or anything but a regular file; a missing file is fine.
  errors::Error CheckWritable(const std::string& path) const;
  // Sets an existing regular file's mode to 0600 (for files another program created).
  errors::Error MakePrivate(const std::string& path) const;

 private:
  // The part of path below the root ("." for the root itself), or an error naming op.
  errors::Result<std::string> Relative(std::string_view op, const std::string& path) const;
  // A descriptor of the directory rel (below the root), reached without following links.
  // *missing (when given) tells whether it failed because something does not exist.
  errors::Result<UniqueFd> OpenDir(std::string_view op, const std::string& path,
                                   const std::string& rel, int* missing = nullptr) const;
  // A descriptor of the directory holding path, and the file name within it.
  struct Parent {
    UniqueFd dir;
    std::string name;
  };
  errors::Result<Parent> OpenParent(std::string_view op, const std::string& path,
                                    int* missing = nullptr) const;

  const std::string root_;
  const Resolver resolver_;
};

// Refuses a working directory that others could plant links or files in: one that exists and is
// not a directory ("working directory %q is not a directory"), is not owned by the effective user
// ("working directory %q is owned by uid N, not by the service's uid M") or is writable by group or
// others ("working directory %q is writable by group or others (mode 0775)"). A missing one is
// fine: the service makes it private.
errors::Error CheckWorkingDirectory(std::string_view root);

// Opens path through jail when there is one, else directly (with O_NOFOLLOW on the last
// component and a created file 0600). Errors: "open <path>: <reason>".
errors::Result<UniqueFd> OpenLocalFile(const Jail* jail, const std::string& path, OpenMode mode);

}  // namespace rc::posix
