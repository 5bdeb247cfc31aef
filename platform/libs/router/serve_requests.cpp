#include "platform/libs/router/internal/serve_loop.h"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/libs/router/request_head.h"

namespace rc::router {
namespace {

using namespace std::chrono_literals;

// After a closing answer the client's unread bytes are read and discarded for a moment, so that
// closing with them unread does not turn into a reset that destroys the answer in flight.
constexpr auto kLingerTime = 1s;
constexpr size_t kLingerBytes = 4 << 20;

}  // namespace

void EventLoop::Loop::OnEvent(uint64_t id, uint32_t events) {
  Connection* c = conns_.Find(id);
  if (c == nullptr) return;  // closed earlier in this turn
  try {
    switch (c->state()) {
      case State::kReading: Read(*c); break;
      case State::kHandling:
        // Only errors and hang-ups are watched while the handler runs; its answer is dropped.
        if (events & (EPOLLERR | EPOLLHUP)) Close(*c);
        break;
      case State::kWriting:
        if (Write(*c) == Written::kReady) Advance(*c);
        break;
      case State::kLingering: DiscardUnreadInput(*c); break;
    }
  } catch (...) {
    // Out of memory while serving one connection ends that connection only.
    if (!c->closed()) Close(*c);
  }
}

bool EventLoop::Loop::SetInterest(Connection& c, uint32_t events) {
  if (c.interest() == events) return true;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id();
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd(), &ev) != 0) {
    Close(c);
    return false;
  }
  c.set_interest(events);
  return true;
}

void EventLoop::Loop::Read(Connection& c) {
  const size_t limit = o_.max_request_head_bytes + 1;  // one more byte tells "too long"
  if (c.input().size() < limit) {
    std::array<char, 16384> buf;
    size_t n = 0;
    switch (c.Receive(buf.data(), std::min(buf.size(), limit - c.input().size()), n)) {
      case Connection::Received::kNothing: return;
      case Connection::Received::kFailed: Close(c); return;
      case Connection::Received::kEnd:
        c.set_peer_done();
        // Nothing more will come: stop watching for input, or the end of stream keeps firing.
        if (!SetInterest(c, 0)) return;
        break;
      case Connection::Received::kData:
        if (!conns_.Buffer(c, buf.data(), n)) {
          Close(c);
          return;
        }
        break;
    }
  }
  Advance(c);
}

void EventLoop::Loop::Advance(Connection& c) {
  for (;;) {
    if (!c.head_started() && !c.input().empty()) {
      c.set_head_started();  // the first byte of a kept-alive connection's next request
      conns_.SetDeadline(c, Clock::now() + o_.request_head_deadline);
    }
    const size_t end = c.FindHeadEnd();
    if (end == std::string::npos || end > o_.max_request_head_bytes) {
      c.MarkScanned();
      if (c.input().size() > o_.max_request_head_bytes) {
        Refuse(c, 400);
      } else if (int refusal = c.CheckRequestLine(); refusal != 0) {
        Refuse(c, refusal);  // no need to wait for the rest (HTTP/0.9, garbage)
      } else if (c.peer_done()) {
        Close(c);
      }
      return;
    }
    ParsedHead head = ParseRequestHead(std::string_view(c.input()).substr(0, end));
    conns_.Consume(c, end);
    if (head.refusal != 0) {
      Refuse(c, head.refusal);
      return;
    }
    conns_.SetWaiting(c, false);
    conns_.ClearDeadline(c);
    if (head.has_body) conns_.Consume(c);  // its bytes are no request
    c.set_close_after(head.close || head.has_body || owner_.stopping_.load() ||
                      c.served() + 1 >= keep_alive_max_);
    head.request.remote_addr = c.peer();

    if (owner_.callbacks_.lane(head.request) != Lane::kEventLoop) {
      Handle(c, std::move(head.request));
      return;
    }
    httplib::Response response;
    owner_.callbacks_.dispatch(head.request, response);
    if (Answer(c, SerializeResponse(head.request.method, response, c.close_after(),
                                    keep_alive_seconds_, keep_alive_max_)) != Written::kReady) {
      return;
    }
  }
}

void EventLoop::Loop::Handle(Connection& c, httplib::Request request) {
  c.StartHandling();
  if (!SetInterest(c, 0)) return;
  pool_.Post([owner = &owner_, id = c.id(), close = c.close_after(), request = std::move(request),
              seconds = keep_alive_seconds_, max = keep_alive_max_] {
    std::string bytes;
    try {
      httplib::Response response;
      owner->callbacks_.dispatch(request, response);
      bytes = SerializeResponse(request.method, response, close || owner->stopping_.load(), seconds,
                                max);
    } catch (...) {
      bytes.clear();  // out of memory: the connection is closed unanswered
    }
    owner->Finished(id, std::move(bytes));
  });
}

void EventLoop::Loop::Refuse(Connection& c, int status) {
  conns_.Consume(c);
  c.set_close_after(true);
  Answer(c, RefusalResponse(status));
}

EventLoop::Loop::Written EventLoop::Loop::Answer(Connection& c, std::string bytes) {
  conns_.SetWaiting(c, false);
  c.StartAnswer(std::move(bytes));
  conns_.SetDeadline(c, Clock::now() + o_.write_timeout);
  return Write(c);
}

EventLoop::Loop::Written EventLoop::Loop::Write(Connection& c) {
  switch (c.SendAnswer()) {
    case Connection::Sent::kBlocked:
      return SetInterest(c, EPOLLOUT) ? Written::kPending : Written::kEnded;
    case Connection::Sent::kFailed: Close(c); return Written::kEnded;
    case Connection::Sent::kAll: break;
  }
  if (c.close_after() || stopped_) {
    Linger(c);
    return Written::kEnded;
  }
  c.AwaitNextRequest();
  conns_.SetDeadline(c, Clock::now() + o_.keep_alive_timeout);
  conns_.SetWaiting(c, true);
  if (!c.peer_done() && !SetInterest(c, EPOLLIN)) return Written::kEnded;
  return Written::kReady;
}

void EventLoop::Loop::Linger(Connection& c) {
  conns_.Consume(c);
  if (c.peer_done()) {
    Close(c);
    return;
  }
  c.ShutdownWrite();
  conns_.SetDeadline(c, Clock::now() + std::min<Clock::duration>(kLingerTime, o_.write_timeout));
  if (SetInterest(c, EPOLLIN)) DiscardUnreadInput(c);
}

void EventLoop::Loop::DiscardUnreadInput(Connection& c) {
  if (!c.DiscardUnreadInput(kLingerBytes)) Close(c);
}

void EventLoop::Loop::Finished() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t r = ::read(owner_.done_fd_.get(), &count, sizeof(count));
  std::vector<std::pair<uint64_t, std::string>> done;
  {
    locks::MutexLock lock(owner_.done_mu_);
    done.swap(owner_.done_);
  }
  for (auto& [id, bytes] : done) {
    Connection* c = conns_.Find(id);
    if (c == nullptr || c->state() != State::kHandling) continue;  // the client left meanwhile
    try {
      if (bytes.empty()) {
        Close(*c);
      } else if (Answer(*c, std::move(bytes)) == Written::kReady) {
        Advance(*c);  // pipelined requests, or the client is gone
      }
    } catch (...) {
      if (!c->closed()) Close(*c);
    }
  }
}

}  // namespace rc::router
