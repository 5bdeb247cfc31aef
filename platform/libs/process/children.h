// The children of Run not reaped yet, so that EndChildren can end them.
//
// Used by the sources of this library only. A child joins the set once it is forked and leaves it,
// under the lock, before it is reaped, so that EndChildren never signals an id the kernel may
// have handed to another process. Thread-safe.
#pragma once

#include <sys/types.h>

#include <set>

#include "platform/libs/locks/mutex.h"

namespace rc::process::internal {

// SIGKILL to a child of Run and its process group; the id must still be unreaped.
void KillGroup(pid_t pid);

class Children {
 public:
  static Children& Instance();

  // A forked child; ended at once when EndAll was called before.
  void Add(pid_t pid);
  // Before the child is reaped.
  void Remove(pid_t pid);
  // Ends every child in the set and each one added later.
  void EndAll();

 private:
  locks::Mutex mu_;
  std::set<pid_t> live_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
};

}  // namespace rc::process::internal
