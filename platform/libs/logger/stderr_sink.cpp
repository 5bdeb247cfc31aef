// The default sink: whole records to file descriptor 2.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/libs/locks/mutex.h"
#include "platform/libs/logger/logger.h"

namespace rc::logger {
namespace {

// A closed reader must not kill the service with SIGPIPE: the signal is blocked around the write
// and a SIGPIPE raised by it is consumed, so the write just fails with EPIPE.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~ScopedSigpipeBlock() {
    if (!blocked_) return;
    if (raised_ && !was_pending_) {
      const timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void NoteEPIPE() { raised_ = true; }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool blocked_ = false;
  bool raised_ = false;
};

class StderrSinkImpl final : public Sink {
 public:
  errors::Error Write(std::string_view record) override {
    // One writer at a time: a record larger than the pipe's atomic size would otherwise be split
    // by records of other threads.
    locks::MutexLock lock(mu_);
    const int saved_errno = errno;
    errors::Error err;
    {
      ScopedSigpipeBlock sigpipe;
      while (!record.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, record.data(), record.size());
        if (n > 0) {
          record.remove_prefix(static_cast<size_t>(n));
          continue;
        }
        int e = n < 0 ? errno : 0;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          // Non-blocking descriptor: wait until the reader makes room.
          pollfd pfd{STDERR_FILENO, POLLOUT, 0};
          if (poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
          e = errno;
        }
        if (e == EPIPE) sigpipe.NoteEPIPE();
        char buf[256];
        err = errors::Error::New(e != 0 ? std::string(strerror_r(e, buf, sizeof buf))
                                        : "short write");
        break;
      }
    }
    errno = saved_errno;
    return err;
  }

 private:
  locks::Mutex mu_;  // guards the descriptor's writes, not a member
};

}  // namespace

std::shared_ptr<Sink> StderrSink() {
  // Never destroyed: threads may still log while static destructors run at exit.
  static auto* const kSink = new std::shared_ptr<Sink>(std::make_shared<StderrSinkImpl>());
  return *kSink;
}

}  // namespace rc::logger
