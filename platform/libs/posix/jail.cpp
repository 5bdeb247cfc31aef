/*
 * Reaches files below a root by descriptor, so that no symbolic link under the root is followed.
 * The usual route cuts a path down to its part below the root, by text alone, then opens the
 * directory that holds it and acts on the last name with an *at call on that descriptor. MkdirAll
 * walks down by itself, since it makes components as it goes. A Jail keeps no descriptor, just its
 * constant root and resolver, so operations open the root anew and find one made since. The state
 * that does change, whether openat2 works, is shared by the whole process.
 */
#include "platform/libs/posix/jail.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "platform/libs/posix/error.h"
#include "platform/libs/posix/fsops.h"
#include "platform/libs/posix/path.h"
#include "platform/libs/text/quote.h"

namespace rc::posix {

const errors::Error ErrSymlinkInWorkingDir =
    errors::Error::New("symbolic link not followed in the working directory");

namespace {

constexpr mode_t kDirMode = 0700;
// Passed to the creating call and then again to fchmod, because the umask strips bits from the
// first: with umask 0277 a new file would start as 0600 & ~0277 = 0400.
constexpr mode_t kFileMode = 0600;

// Whether the kernel has openat2: unknown until the first call says.
std::atomic<int> g_openat2{-1};

errors::Error SymlinkError(std::string_view op, std::string_view path) {
  return errors::Wrap(ErrSymlinkInWorkingDir, std::string(op) + " " + std::string(path));
}

// call must return a negative int with errno set on failure, as system calls do. A failure other
// than EINTR ends the loop and leaves errno for the caller to read.
int RetryEintr(auto call) {
  int rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Whether name in dirfd is a symbolic link (after an open with O_NOFOLLOW failed).
bool IsSymlinkAt(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// openat2 of a directory below dirfd with no symbolic link and no way out; -1 with errno, and
// ENOSYS when the kernel lacks it.
int Openat2Dir(int dirfd, const std::string& rel) {
  // Zeroed because the kernel rejects a nonzero mode when no file is to be created.
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // A link at any component fails with ELOOP and a step above dirfd with EXDEV; OpenDir turns both
  // into the symbolic link error.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // EINTR is retried without limit. EAGAIN is retried while attempt is 0 to 15, so constant
  // renaming ends in an error instead of an endless loop.
  for (int attempt = 0;; ++attempt) {
    int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
    // EAGAIN: a rename raced the lookup; the kernel asks for another try.
    if (fd < 0 && (errno == EINTR || (errno == EAGAIN && attempt < 16))) continue;
    return fd;
  }
}

// Opens name in dirfd (or a path relative to the current directory with AT_FDCWD) without
// following a final symbolic link. In the jail, kCreate refuses to truncate anything but a regular
// file with one link, and kRead anything but a regular file.
errors::Result<UniqueFd> OpenAt(int dirfd, const std::string& name, OpenMode mode,
                                const std::string& path, bool jailed) {
  const char* n = name.c_str();
  if (mode == OpenMode::kRead) {
    // O_NONBLOCK lets the open of a FIFO that has no writer return at once, so that the type check
    // below can refuse it. The flag is cleared afterwards, as callers expect blocking reads.
    UniqueFd fd(RetryEintr(
        [&] { return ::openat(dirfd, n, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); }));
    if (!fd.valid()) {
      // ELOOP alone does not prove that name is a link: without a jail, name may be a whole path
      // with too many links among its directories.
      if (errno == ELOOP && IsSymlinkAt(dirfd, n)) return SymlinkError("open", path);
      return posix::PosixError("open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return posix::PosixError("stat", path, errno);
    if (jailed && !S_ISREG(st.st_mode))
      return errors::Error::New("open " + path + ": not a regular file");
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }
  // Try to make a new file first: only a file made here gets its mode set.
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd(RetryEintr([&] {
      return ::openat(dirfd, n, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    }));
    if (fd.valid()) {
      if (::fchmod(fd.get(), kFileMode) != 0) return posix::PosixError("chmod", path, errno);
      return fd;
    }
    if (errno != EEXIST) {
      if (errno == ELOOP && IsSymlinkAt(dirfd, n)) return SymlinkError("open", path);
      return posix::PosixError("open", path, errno);
    }
    // O_TRUNC would empty the file during the open, before its type and link count are known. In
    // the jail truncation therefore waits for the checks on the open descriptor.
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (jailed ? O_NONBLOCK : O_TRUNC);
    fd.reset(RetryEintr([&] { return ::openat(dirfd, n, flags); }));
    if (!fd.valid()) {
      if (errno == ENOENT) continue;  // removed in between: make it anew
      // A link as the last name shows up here and not at the create above, which reports EEXIST
      // for it.
      if (errno == ELOOP && IsSymlinkAt(dirfd, n)) return SymlinkError("open", path);
      return posix::PosixError("open", path, errno);
    }
    if (!jailed) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return posix::PosixError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return errors::Error::New("open " + path + ": not a regular file");
    // A second link may lie outside: truncating would destroy that file's contents.
    if (st.st_nlink > 1) return errors::Error::New("open " + path + ": file has other links");
    if (::ftruncate(fd.get(), 0) != 0) return posix::PosixError("truncate", path, errno);
    // An existing file in the jail becomes 0600 as well; without a jail the earlier return leaves
    // its mode alone.
    if (::fchmod(fd.get(), kFileMode) != 0) return posix::PosixError("chmod", path, errno);
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
  }
  return posix::PosixError("open", path, EEXIST);
}

}  // namespace

Jail::Jail(std::string_view root, Resolver resolver)
    : root_(CleanPath(root)), resolver_(resolver) {}

bool Jail::UsesOpenat2() const {
  if (resolver_ == Resolver::kWalk) return false;
  if (g_openat2.load() < 0) {
    // Probe once with the current directory. ENOSYS says the kernel lacks the call; EPERM is what
    // container seccomp filters older than the call answer instead.
    const UniqueFd fd(Openat2Dir(AT_FDCWD, "."));
    // Any other failure, such as running out of descriptors, still counts as support, because it
    // says nothing against the call itself. OpenDir corrects the flag if a later lookup gets
    // ENOSYS or EPERM.
    g_openat2.store(fd || (errno != ENOSYS && errno != EPERM) ? 1 : 0);
  }
  return g_openat2.load() == 1;
}

errors::Result<std::string> Jail::Relative(std::string_view op, const std::string& path) const {
  // Cleaning comes first so that dots cannot hide where a path leads: with root "records",
  // "records/../outside/x" is judged as "outside/x" and refused.
  std::string clean = CleanPath(path);
  if (!IsWithin(clean, root_) || clean == ".." || clean.starts_with("../")) {
    return errors::Error::New(std::string(op) + " " + path + ": outside the working directory");
  }
  if (clean == root_) return std::string(".");
  if (root_ == ".") return clean;
  // With root "records" (7 characters), "records/A/rec.ts" is cut at 8 and gives "A/rec.ts". Root
  // "/" is itself the separator, so just one character goes.
  return clean.substr(root_ == "/" ? 1 : root_.size() + 1);
}

errors::Result<UniqueFd> Jail::OpenDir(std::string_view op, const std::string& path,
                                       const std::string& rel, int* missing) const {
  // *missing is written here and nowhere else, so callers set it to 0 beforehand. A refused link
  // or outside path leaves it 0 and is reported even by removals that ignore missing files.
  auto fail = [&](int e) {
    if (missing != nullptr) *missing = e == ENOENT;
    return posix::PosixError(op, path, e);
  };
  UniqueFd root(
      RetryEintr([&] { return ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!root.valid()) return fail(errno);
  if (rel == ".") return root;
  if (UsesOpenat2()) {
    UniqueFd fd(Openat2Dir(root.get(), rel));
    if (fd.valid()) return fd;
    if (errno == ELOOP || errno == EXDEV) return SymlinkError(op, path);
    if (errno != ENOSYS && errno != EPERM) return fail(errno);
    // The probe found the call usable but this lookup did not; the walk below takes over, now and
    // for later lookups.
    g_openat2.store(0);
  }
  UniqueFd dir = std::move(root);
  // O_NOFOLLOW guards just the last component of a path, so each name is opened alone, from the
  // descriptor of the directory before it.
  for (std::string_view component : SplitPath(rel)) {
    std::string name(component);
    UniqueFd next(RetryEintr([&] {
      return ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!next.valid()) {
      // Linux answers ENOTDIR both for a plain file and for a link opened with O_DIRECTORY and
      // O_NOFOLLOW, so a look at the entry has to tell them apart. errno is saved first because
      // that look may change it.
      int e = errno;
      if ((e == ENOTDIR || e == ELOOP) && IsSymlinkAt(dir.get(), name.c_str())) {
        return SymlinkError(op, path);
      }
      return fail(e);
    }
    dir = std::move(next);
  }
  return dir;
}

errors::Result<Jail::Parent> Jail::OpenParent(std::string_view op, const std::string& path,
                                              int* missing) const {
  auto rel = Relative(op, path);
  if (!rel.ok()) return rel.error();
  if (*rel == ".")
    return errors::Error::New(std::string(op) + " " + path + ": is the working directory");
  // "A/B/rec.ts" gives "A/B/", then "A/B" without the slash; "rec.ts" gives an empty part, which
  // stands for the root. The last name itself is not looked up here.
  std::string_view parent = DirectoryPart(*rel);
  if (!parent.empty()) parent.remove_suffix(1);
  auto dir = OpenDir(op, path, parent.empty() ? std::string(".") : std::string(parent), missing);
  if (!dir.ok()) return dir.error();
  return Parent{std::move(*dir), std::string(FileName(*rel))};
}

errors::Error Jail::MkdirAll(const std::string& dir) const {
  auto rel = Relative("mkdir", dir);
  if (!rel.ok()) return rel.error();
  {
    auto existing = OpenDir("mkdir", dir, *rel);
    if (existing.ok()) return {};
    // Other failures are dropped: the walk below makes what is missing, or meets the obstacle
    // again and names the exact component.
    if (errors::Is(existing.error(), ErrSymlinkInWorkingDir)) return existing.error();
  }
  // The root first: made by the service when missing, private like everything below it.
  struct stat st {};
  if (::stat(root_.c_str(), &st) != 0) {
    if (errno != ENOENT) return posix::PosixError("mkdir", root_, errno);
    if (auto err = posix::MkdirAll(root_, kDirMode); !err.ok()) return err;
    // Just the root is brought to 0700 despite the umask; parents made above it keep what the
    // umask left.
    if (::chmod(root_.c_str(), kDirMode) != 0) return posix::PosixError("chmod", root_, errno);
  }
  UniqueFd cur(
      RetryEintr([&] { return ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!cur.valid()) return posix::PosixError("mkdir", root_, errno);
  if (*rel == ".") return {};
  // Grows with the walk for error texts: root "records" gives "records/A", root "/" gives "/A" and
  // root "." gives "A".
  std::string sofar = root_ == "." ? std::string() : root_;
  for (std::string_view component : SplitPath(*rel)) {
    std::string name(component);
    if (sofar.empty()) {
      sofar = name;
    } else {
      if (sofar != "/") sofar += '/';
      sofar += name;
    }
    bool made = ::mkdirat(cur.get(), name.c_str(), kDirMode) == 0;
    // EEXIST may mean a directory, a file or a link; the open below decides which.
    if (!made && errno != EEXIST) return posix::PosixError("mkdir", sofar, errno);
    UniqueFd next(RetryEintr([&] {
      return ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!next.valid()) {
      int e = errno;
      if ((e == ENOTDIR || e == ELOOP) && IsSymlinkAt(cur.get(), name.c_str())) {
        return SymlinkError("mkdir", sofar);
      }
      return posix::PosixError("mkdir", sofar, e);
    }
    // Must precede the next mkdirat: under umask 0277 the new directory is 0500, and an ordinary
    // user could not create anything in it. A directory that was already there keeps its mode.
    if (made && ::fchmod(next.get(), kDirMode) != 0)
      return posix::PosixError("chmod", sofar, errno);
    cur = std::move(next);
  }
  return {};
}

errors::Result<UniqueFd> Jail::OpenFile(const std::string& path, OpenMode mode) const {
  auto parent = OpenParent("open", path);
  if (!parent.ok()) return parent.error();
  return OpenAt(parent->dir.get(), parent->name, mode, path, true);
}

errors::Error Jail::Unlink(const std::string& path) const {
  int missing = 0;
  auto parent = OpenParent("remove", path, &missing);
  if (!parent.ok()) return missing ? errors::Error() : parent.error();  // nothing there to remove
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0 && errno != ENOENT) {
    return posix::PosixError("remove", path, errno);
  }
  return {};
}

errors::Error Jail::Rmdir(const std::string& dir) const {
  int missing = 0;
  auto parent = OpenParent("remove", dir, &missing);
  if (!parent.ok()) return missing ? errors::Error() : parent.error();
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return posix::PosixError("remove", dir, errno);
  }
  return {};
}

errors::Error Jail::RemoveAll(const std::string& path) const {
  auto rel = Relative("remove", path);
  if (!rel.ok()) return rel.error();
  // OpenParent refuses the root, which has no name below itself, so it is removed by path.
  if (*rel == ".") return posix::RemoveAll(root_);
  int missing = 0;
  auto parent = OpenParent("remove", path, &missing);
  if (!parent.ok()) return missing ? errors::Error() : parent.error();
  const int pfd = parent->dir.get();
  // Points into parent, which has to stay alive until the last use below.
  const char* name = parent->name.c_str();
  struct stat st {};
  if (::fstatat(pfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return posix::PosixError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(pfd, name, 0) != 0 && errno != ENOENT)
      return posix::PosixError("remove", path, errno);
    return {};
  }
  UniqueFd dir(RetryEintr(
      [&] { return ::openat(pfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!dir.valid()) {
    if (errno == ENOENT) return {};
    if (IsSymlinkAt(pfd, name)) return SymlinkError("remove", path);
    return posix::PosixError("open", path, errno);
  }
  errors::Error err = RemoveContentsAt(dir.get(), path);
  dir.reset();
  // Tried even after an error in the contents. If it fails too, the earlier error is returned, as
  // it tells why the directory is not empty.
  if (::unlinkat(pfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return !err.ok() ? err : posix::PosixError("remove", path, errno);
  }
  return err;
}

errors::Error Jail::RemoveDirIfEmpty(const std::string& dir) const {
  auto rel = Relative("open", dir);
  if (!rel.ok()) return rel.error();
  auto fd = OpenDir("open", dir, *rel);
  if (!fd.ok()) return fd.error();
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd->get()));
  if (!d) return posix::PosixError("open", dir, errno);
  // closedir closes the descriptor, so fd must let go of it or it would be closed twice. Until
  // fdopendir succeeds, fd remains the owner.
  fd->release();  // owned by d now
  for (;;) {
    // readdir returns null both at the end and on failure; only a changed errno tells the two
    // apart.
    errno = 0;
    struct dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return posix::PosixError("readdirent", dir, errno);
      break;
    }
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") return {};
  }
  d.reset();
  // An entry added since the listing makes the kernel refuse the removal, and that error is
  // returned. For the root, Rmdir refuses.
  return Rmdir(dir);
}

errors::Error Jail::CheckWritable(const std::string& path) const {
  auto parent = OpenParent("open", path);
  if (!parent.ok()) return parent.error();
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return posix::PosixError("lstat", path, errno);
  }
  if (S_ISLNK(st.st_mode)) return SymlinkError("open", path);
  // A link count above 1 means another name shares the contents, which an overwrite would change
  // too.
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
    return errors::Error::New("open " + path + ": not a regular file of its own");
  }
  return {};
}

errors::Error Jail::MakePrivate(const std::string& path) const {
  auto fd = OpenFile(path, OpenMode::kRead);
  if (!fd.ok()) return fd.error();
  if (::fchmod(fd->get(), kFileMode) != 0) return posix::PosixError("chmod", path, errno);
  return {};
}

errors::Error CheckWorkingDirectory(std::string_view root) {
  const std::string dir = CleanPath(root);
  struct stat st {};
  // stat follows links, so a root given as a link is judged by the directory it leads to.
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return posix::PosixError("stat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return errors::Error::New("working directory " + text::Quote(dir) + " is not a directory");
  }
  if (st.st_uid != ::geteuid()) {
    return errors::Error::New("working directory " + text::Quote(dir) + " is owned by uid " +
                              std::to_string(st.st_uid) + ", not by the service's uid " +
                              std::to_string(::geteuid()));
  }
  // Mode 0755 passes, since 0755 & 0022 is 0; 0775 leaves 0020 and is refused. The sticky bit
  // makes no difference.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return errors::Error::New("working directory " + text::Quote(dir) +
                              " is writable by group or others (mode " + mode + ")");
  }
  return {};
}

errors::Result<UniqueFd> OpenLocalFile(const Jail* jail, const std::string& path, OpenMode mode) {
  if (jail != nullptr) return jail->OpenFile(path, mode);
  // Without a jail, links among the parent directories are followed, reads accept other file
  // types, and an existing file is truncated as it is opened.
  return OpenAt(AT_FDCWD, path, mode, path, false);
}

}  // namespace rc::posix
