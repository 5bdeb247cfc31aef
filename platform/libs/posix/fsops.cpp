/*
 * Creates and removes directory trees. RemoveAll handles the top entry and passes an open
 * directory to RemoveContentsAt, which empties it recursively through descriptors; MkdirAll
 * creates missing parents before the directory itself. An entry that has already vanished counts
 * as removed.
 */
#include "platform/libs/posix/fsops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/libs/posix/error.h"
#include "platform/libs/posix/path.h"
#include "platform/libs/posix/unique_fd.h"

namespace rc::posix {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

errors::Error RemoveContentsAt(int dirfd, const std::string& path) {
  // Closing the directory stream closes its descriptor, so the stream gets a duplicate and the
  // caller's dirfd stays open for the calls below.
  posix::UniqueFd fd(::dup(dirfd));
  if (!fd) return posix::PosixError("open", path, errno);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) return posix::PosixError("open", path, errno);
  fd.release();  // the directory stream owns it now
  // The first error is kept while the loop goes on, so one stubborn entry does not keep the others
  // from being removed.
  errors::Error first;
  for (;;) {
    // readdir returns null at the end and on failure alike; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* ent = ::readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0 && first.ok()) first = posix::PosixError("readdirent", path, errno);
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string child = path;
    child.append("/").append(name);
    // Tries a plain unlink without looking up the type. A directory answers EISDIR or EPERM and is
    // then opened and emptied.
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      if (first.ok()) first = posix::PosixError("unlinkat", child, errno);
      continue;
    }
    // O_NOFOLLOW makes the open fail on a symbolic link, so the recursion does not leave the tree
    // through one.
    posix::UniqueFd sub(
        ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      if (errno != ENOENT && first.ok()) first = posix::PosixError("openat", child, errno);
      continue;
    }
    errors::Error err = RemoveContentsAt(sub.get(), child);
    sub.reset();
    if (!err.ok() && first.ok()) first = err;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first.ok()) {
      first = posix::PosixError("unlinkat", child, errno);
    }
  }
  return first;
}

errors::Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return posix::PosixError("mkdir", dir, ENOTDIR);
  }
  std::string_view parent = DirectoryPart(dir);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // An empty parent or "/" ends the recursion. For /a/b/c with only /a present, /a/b is made
  // first, then /a/b/c.
  if (!parent.empty() && parent != "/") {
    if (auto err = MkdirAll(std::string(parent), mode); !err.ok()) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved because the lstat in IsDirectory may overwrite errno.
    int e = errno;
    // Another process may have created the directory since the stat above.
    if (IsDirectory(dir)) return {};
    return posix::PosixError("mkdir", dir, e);
  }
  return {};
}

errors::Error RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  // lstat looks at a symbolic link itself, so the link is removed and its target stays.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return posix::PosixError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return posix::PosixError("remove", path, errno);
    return {};
  }
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    return posix::PosixError("open", path, errno);
  }
  errors::Error err = RemoveContentsAt(fd.get(), path);
  fd.reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    // If something was left inside, the earlier error names the entry and says more than the
    // failed rmdir.
    return !err.ok() ? err : posix::PosixError("remove", path, errno);
  }
  return err;
}

}  // namespace rc::posix
