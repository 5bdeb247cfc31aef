// FaultProxy::Serve's forwarding with a delay (SetDelay).
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/faultproxy/connection.h"
#include "testing/faultproxy/fault_proxy.h"
#include "testing/faultproxy/request_log.h"

namespace rc::faultproxy {

// Runs two readers and the client-to-server writer on their own threads and the server-to-client
// writer on the calling one. A reader stamps each chunk with a due time and queues it, so many
// chunks can be on their way at once and the delay adds latency without capping the rate at one
// chunk per delay. recv and send work on the bare sockets, so the client side must not have TLS.
void FaultProxy::ServeDelayed(Conn& c, uint64_t epoch, std::chrono::milliseconds delay, int id) {
  using SteadyClock = std::chrono::steady_clock;
  struct Held {
    SteadyClock::time_point due;
    std::string bytes;  // empty: the sender closed its side
  };
  // One direction: what its reader took and its writer has not passed on yet.
  struct Lane {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Held> held;  // guarded by mu
    size_t bytes = 0;       // guarded by mu
    int64_t sent = 0;       // written by the lane's writer only
  };
  std::atomic<bool> broken{false};
  Lane lanes[2];  // 0: client to server, 1: server to client
  std::unique_ptr<RequestLog> requests;
  if (log_.load() != nullptr) requests = NewRequestLog(id);
  auto gone = [&] { return stopping_.load() || broken.load() || epoch_.load() != epoch; };
  // broken is set before each mutex is taken: a waiter that still saw it false is then already
  // asleep when notify_all comes, so no wakeup is lost.
  auto fail = [&] {
    broken.store(true);
    for (Lane& lane : lanes) {
      std::lock_guard lock(lane.mu);
      lane.cv.notify_all();
    }
  };
  auto reader = [&](int side) {
    const int from = side == 0 ? c.client : c.server;
    Lane& lane = lanes[side];
    std::vector<char> buf(kChunk);
    for (;;) {
      if (gone()) return fail();
      if (stalled_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs / 5));
        continue;
      }
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, kTickMs) <= 0) continue;
      const int64_t rate = throttle_.load();
      // At least 1, because a recv of 0 bytes returns 0 and would look like a close.
      const size_t want =
          rate > 0 ? static_cast<size_t>(std::clamp<int64_t>(rate / 20, 1, kChunk)) : kChunk;
      const ssize_t n = ::recv(from, buf.data(), want, 0);
      std::unique_lock lock(lane.mu);
      // Every chunk of a lane gets the same delay, so queue order is also due order. A failed recv
      // queues the same empty marker as a close.
      lane.held.push_back(Held{SteadyClock::now() + delay,
                               n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : ""});
      lane.cv.notify_all();
      if (n <= 0) return;
      lane.bytes += static_cast<size_t>(n);
      // Stops reading while the lane is over its window, which lets TCP slow the sender down.
      lane.cv.wait(lock, [&] { return lane.bytes <= kDelayWindow || broken.load(); });
      lock.unlock();
      if (rate > 0) std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / rate));
    }
  };
  auto writer = [&](int side) {
    const int to = side == 0 ? c.server : c.client;
    Lane& lane = lanes[side];
    for (;;) {
      Held next;
      {
        std::unique_lock lock(lane.mu);
        lane.cv.wait(lock, [&] { return !lane.held.empty() || broken.load(); });
        if (broken.load()) return;
        const auto due = lane.held.front().due;
        // True only when broken: a reader's notify for a later chunk does not cut the delay short.
        if (lane.cv.wait_until(lock, due, [&] { return broken.load(); })) return;
        next = std::move(lane.held.front());
        lane.held.pop_front();
        lane.bytes -= next.bytes.size();
        lane.cv.notify_all();
      }
      // Ends this direction only, so a client that half-closes still gets the rest of its answer.
      if (next.bytes.empty()) {
        ::shutdown(to, SHUT_WR);  // the other side closed: pass the end on
        return;
      }
      if (!Conn::WriteAll(to, next.bytes.data(), next.bytes.size())) return fail();
      if (side == 0) {
        to_server_ += static_cast<int64_t>(next.bytes.size());
        if (requests) requests->Feed(next.bytes.data(), next.bytes.size());
      } else {
        to_client_ += static_cast<int64_t>(next.bytes.size());
      }
      lane.sent += static_cast<int64_t>(next.bytes.size());
    }
  };
  std::vector<std::thread> threads;
  try {
    threads.emplace_back(reader, 0);
    threads.emplace_back(reader, 1);
    threads.emplace_back(writer, 0);
  } catch (const std::system_error&) {
    // Threads already started see broken and return, so the joins below finish.
    fail();
  }
  if (!broken.load()) writer(1);
  // The server's end was passed on to the client: nothing more is wanted from either side.
  fail();
  for (auto& t : threads) t.join();
  // After the joins both sent counts are final and need no lock.
  if (requests) {
    Logged(std::to_string(id) + " end " + std::to_string(lanes[0].sent) + " " +
           std::to_string(lanes[1].sent));
  }
}

}  // namespace rc::faultproxy
