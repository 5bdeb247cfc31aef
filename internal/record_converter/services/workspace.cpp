/*
 * Keeps the list of live reservations and runs the creation and removal of task directories under
 * the mutex that guards it. Reserve adds a raw pointer to reserved_ and gives ownership to the
 * caller; the Reservation's destructor takes the pointer out again through Release. Calls blocked
 * on a taken pair wait on released_, which a release and a close both notify. Once closed_ is set
 * it stays set.
 */
#include "internal/record_converter/services/workspace.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/record_converter/services/paths.h"
#include "platform/libs/posix/fsops.h"
#include "platform/libs/text/quote.h"
#include "tools/pkg/crypto/stream.h"

namespace rc::services {
namespace {

const errors::Error kClosed = errors::Error::New("working directory is being removed");

}  // namespace

// jail_ is built from the member root_, which is declared before it and so already holds the
// cleaned path.
Workspace::Workspace(std::string_view root, posix::Jail::Resolver resolver)
    : root_(posix::CleanPath(root)), jail_(root_, resolver) {}

Workspace::Reservation::~Reservation() { ws_->Release(this); }

void Workspace::Reservation::AddFile(const std::string& path) {
  locks::MutexLock lock(ws_->mu_);
  if (std::find(files_.begin(), files_.end(), path) == files_.end()) files_.push_back(path);
}

std::vector<std::string> Workspace::Reservation::files() const {
  locks::MutexLock lock(ws_->mu_);
  return files_;
}

errors::Result<std::unique_ptr<Workspace::Reservation>> Workspace::Reserve(std::string_view dir,
                                                                           std::string_view stem) {
  std::string clean_dir = posix::CleanPath(dir);
  locks::MutexLock lock(mu_);
  auto taken = [&]() REQUIRES(mu_) {
    return std::any_of(reserved_.begin(), reserved_.end(), [&](const Reservation* r) {
      return r->dir_ == clean_dir && r->stem_ == stem;
    });
  };
  released_.wait(lock.native(), [&]() REQUIRES(mu_) { return closed_ || !taken(); });
  if (closed_) return kClosed;
  std::unique_ptr<Reservation> r(new Reservation(this, clean_dir, std::string(stem)));
  reserved_.push_back(r.get());
  return r;
}

void Workspace::Release(Reservation* r) {
  {
    locks::MutexLock lock(mu_);
    reserved_.erase(std::remove(reserved_.begin(), reserved_.end(), r), reserved_.end());
  }
  // Waiters may want different pairs, so all are woken and each checks its own. Waking just one
  // could pick a call whose pair is still taken.
  released_.notify_all();
}

errors::Error Workspace::CreateTaskDirectory(const Reservation& r) {
  locks::MutexLock lock(mu_);
  if (closed_) return kClosed;
  return jail_.MkdirAll(r.dir_);
}

bool Workspace::IfUnused(const Reservation* self, const std::string& dir,
                         const std::function<void()>& removal) {
  // The lock is held while removal runs, so removal must not call a locking method of this
  // workspace.
  locks::MutexLock lock(mu_);
  for (const Reservation* r : reserved_) {
    if (r != self && posix::IsWithin(r->dir_, dir)) return false;
  }
  removal();
  return true;
}

errors::Error Workspace::RemoveOwnFiles(const Reservation& r, const std::string& bound) {
  locks::MutexLock lock(mu_);
  r.ws_->mu_.AssertHeld();  // r is one of ours: its ws_ is this
  errors::Error first;
  for (const std::string& file : r.files_) {
    errors::Error err = jail_.Unlink(file);
    // A failure is remembered but doesn't stop the loop, so the remaining files are still tried.
    if (!err.ok() && !errors::Is(err, posix::ErrSymlinkInWorkingDir) && first.ok()) first = err;
  }
  // Prune the task's directories that are left empty; rmdir refuses non-empty ones, which
  // still hold files of other tasks or of earlier failed tasks.
  std::string dir = r.dir_;
  // With dir root/A/B/C/D and bound root/A/B this tries D, then C, and stops at B.
  while (dir != bound && posix::IsWithin(dir, bound)) {
    bool used = std::any_of(reserved_.begin(), reserved_.end(), [&](const Reservation* other) {
      return other != &r && posix::IsWithin(other->dir_, dir);
    });
    if (used || !jail_.Rmdir(dir).ok()) break;
    std::string_view parent = posix::DirectoryPart(dir);
    if (parent.empty()) break;
    dir = posix::CleanPath(parent);
  }
  return first;
}

void Workspace::Close() {
  {
    locks::MutexLock lock(mu_);
    closed_ = true;
  }
  released_.notify_all();
}

bool Workspace::Closed() const {
  locks::MutexLock lock(mu_);
  return closed_;
}

errors::Error Workspace::CloseAndRemoveAll() {
  // Held through the removal: a directory creation under way finishes first, and a later one finds
  // closed_ set.
  locks::MutexLock lock(mu_);
  closed_ = true;
  released_.notify_all();
  // The workspace is closed by now, so a refused root still ends all creation.
  if (root_ == "/" || root_ == ".") {
    return errors::Error::New("refusing to remove working directory " + text::Quote(root_));
  }
  return posix::RemoveAll(root_);
}

}  // namespace rc::services
