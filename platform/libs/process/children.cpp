#include "platform/libs/process/children.h"

#include <csignal>

#include "platform/libs/process/run.h"

namespace rc::process {
namespace internal {

void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it has not made its group yet
}

Children& Children::Instance() {
  static Children* children = new Children();  // never destroyed: used up to _Exit
  return *children;
}

void Children::Add(pid_t pid) {
  locks::MutexLock lock(mu_);
  live_.insert(pid);
  if (ended_) KillGroup(pid);
}

void Children::Remove(pid_t pid) {
  locks::MutexLock lock(mu_);
  live_.erase(pid);
}

void Children::EndAll() {
  locks::MutexLock lock(mu_);
  ended_ = true;
  for (pid_t pid : live_) KillGroup(pid);
}

}  // namespace internal

void EndChildren() { internal::Children::Instance().EndAll(); }

}  // namespace rc::process
