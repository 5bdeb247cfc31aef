// The working directory (WORKING_DIR) shared by all tasks in flight.
//
// Local files of a task lie at its object key's own path under the root, so tasks whose keys share
// directories share local directories, and the clean-up after an upload removes a whole directory
// (the first two components of the key). The workspace keeps such tasks from harming each other:
//
//  - Before writing anything a task takes a Reservation for its task directory and its file stem
//    (the file name up to its first "."). Every local file a task writes (download, decrypted copy,
//    converted file, encrypted copy) keeps that stem, so two tasks can only collide when directory
//    and stem are equal; the second then waits until the first releases its reservation.
//  - Directories are created only through CreateTaskDirectory and removed only through
//    IfUnused/RemoveOwnFiles, all under one lock, so a removal never races a creation.
//  - IfUnused runs a removal only when no other reserved task has its directory inside the
//    directory to be removed; otherwise the caller removes just its own files.
//  - After Close (shutdown) nothing is created any more, so a removed root stays removed.
//  - Every file-system step goes through the workspace's Jail (see jail.h): no symbolic link under
//    the root is ever followed, and what is created is private (directories 0700, files 0600).
//
// Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/libs/errors/errors.h"
#include "platform/libs/locks/mutex.h"
#include "platform/libs/posix/jail.h"

namespace rc::services {

class Workspace {
 public:
  // root: WORKING_DIR as configured; it is cleaned.
  explicit Workspace(std::string_view root,
                     posix::Jail::Resolver resolver = posix::Jail::Resolver::kBest);
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::string& root() const { return root_; }
  // The file-system steps below the root.
  const posix::Jail& jail() const { return jail_; }

  // One task's claim on its local files; released when destroyed. Must not outlive its Workspace.
  class Reservation {
   public:
    ~Reservation();
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    // The task directory (clean).
    const std::string& dir() const { return dir_; }
    // Records a local file the task is about to write, so that RemoveOwnFiles finds it.
    void AddFile(const std::string& path);
    std::vector<std::string> files() const;

   private:
    friend class Workspace;
    Reservation(Workspace* ws, std::string dir, std::string stem)
        : ws_(ws), dir_(std::move(dir)), stem_(std::move(stem)) {}
    Workspace* ws_;
    std::string dir_;
    std::string stem_;
    std::vector<std::string> files_ GUARDED_BY(ws_->mu_);
  };

  // Reserves the files named stem* in dir (dir is cleaned), waiting while another task holds the
  // same pair. Error after Close: "working directory is being removed".
  errors::Result<std::unique_ptr<Reservation>> Reserve(std::string_view dir, std::string_view stem);

  // Creates the reservation's directory with all missing parents (mode 0700); an
  // existing directory is fine. Errors read like "mkdir records/A: permission denied";
  // "working directory is being removed" after Close.
  errors::Error CreateTaskDirectory(const Reservation& r);

  // Runs removal under the workspace lock when no reservation other than self has its directory
  // inside dir (or equal to it), and returns true; otherwise returns false without running it.
  // dir must be clean.
  bool IfUnused(const Reservation* self, const std::string& dir,
                const std::function<void()>& removal);

  // Removes the files recorded in r (missing ones, and ones behind a symbolic link, which can't be
  // r's, are no error), then r's directory and its parents while they are empty and no other
  // reservation is inside, stopping before bound (a bound equal to the root is kept too).
  // Returns the first error, e.g.
  // "remove records/A/B/x.mp4: permission denied".
  errors::Error RemoveOwnFiles(const Reservation& r, const std::string& bound);

  // Stops all creation for good and wakes waiting Reserve calls, which fail.
  void Close();
  // Whether Close has been called: the working directory is going or gone.
  bool Closed() const;

  // Close, then remove the root with everything in it; a missing root is no error. A root that
  // is "/" or "." is refused ("refusing to remove working directory %q").
  errors::Error CloseAndRemoveAll();

 private:
  void Release(Reservation* r) EXCLUDES(mu_);

  const std::string root_;
  const posix::Jail jail_;
  mutable locks::Mutex mu_;
  std::condition_variable released_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<Reservation*> reserved_ GUARDED_BY(mu_);
};

}  // namespace rc::services
