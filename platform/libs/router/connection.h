// One client connection of the event loop (internal to the router): its descriptor, the bytes
// received and still to send, where it stands in the request/answer cycle and the times it is
// kept to. The connection does its own socket I/O; the event loop decides what follows from it,
// and the ConnectionTable keeps its deadline and idle time in the loop's indexes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/libs/posix/unique_fd.h"

namespace rc::router {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

class Connection {
 public:
  enum class State {
    kReading,    // waiting for (the rest of) a request head
    kHandling,   // a worker runs the handler
    kWriting,    // the answer is being sent
    kLingering,  // answered and shut down for writing; discarding unread input before the close
  };

  Connection(uint64_t id, posix::UniqueFd fd, std::string peer);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  uint64_t id() const { return id_; }
  int fd() const { return fd_.get(); }
  // The peer's address as text: the key of the per-peer cap.
  const std::string& peer() const { return peer_; }
  // Closed by its table: the descriptor is gone, the object lives until the loop's turn ends.
  bool closed() const { return closed_; }

  State state() const { return state_; }
  // Hands the current request to a worker.
  void StartHandling() { state_ = State::kHandling; }

  // The epoll events the loop watches on the descriptor.
  uint32_t interest() const { return interest_; }
  void set_interest(uint32_t events) { interest_ = events; }

  // --- Reading request heads.

  enum class Received {
    kData,     // bytes were received into the buffer given
    kEnd,      // the client sent its end of stream
    kNothing,  // nothing to read now
    kFailed,   // the socket failed: the connection is over
  };
  // Reads at most size bytes into buf (not into the connection's input: the table accounts for
  // what is kept); n is set for kData.
  Received Receive(char* buf, size_t size, size_t& n);
  // Received bytes not yet consumed as requests.
  const std::string& input() const { return in_; }

  // The client sent its end of stream; nothing more will come.
  bool peer_done() const { return peer_done_; }
  void set_peer_done() { peer_done_ = true; }

  // The head deadline of the current request runs (from accept, or from the first byte of a
  // kept-alive connection's next request).
  bool head_started() const { return head_started_; }
  void set_head_started() { head_started_ = true; }

  // Where the next head in the input ends (just past its blank line), or npos while it is
  // incomplete. The search resumes where the last one stopped.
  size_t FindHeadEnd();
  // The whole input has been searched; the next search starts at its end.
  void MarkScanned() { scanned_ = in_.size(); }
  // Once per request, as soon as its request line is complete: the refusal it already earns
  // (0: none yet).
  int CheckRequestLine();

  // --- Answering.

  // Whether the connection ends after the current answer.
  bool close_after() const { return close_after_; }
  void set_close_after(bool close) { close_after_ = close; }
  // Requests answered so far.
  size_t served() const { return served_; }

  // Starts sending bytes as the answer to the current request.
  void StartAnswer(std::string bytes);
  enum class Sent {
    kAll,      // the whole answer is sent
    kBlocked,  // the client must take some before the rest can go
    kFailed,   // the socket failed: the connection is over
  };
  // Sends what is left of the answer; on kAll the answer is counted as served.
  Sent SendAnswer();
  // Back to reading after an answer: the next request's head deadline starts with its first byte.
  void AwaitNextRequest();

  // --- Closing.

  // Ends the sending direction (after a closing answer), leaving the reading one open, and
  // starts lingering.
  void ShutdownWrite();
  // Reads and throws away what the client still sends, so that closing with its bytes unread
  // does not turn into a reset that destroys the answer in flight. False once the connection
  // should close: end of stream, a failure, or more than max_bytes thrown away in all.
  bool DiscardUnreadInput(size_t max_bytes);

 private:
  friend class ConnectionTable;  // input, deadline and idle-time bookkeeping

  void Append(const char* data, size_t n) { in_.append(data, n); }
  // Drops the first n bytes of the input (at most all) and returns how many went.
  size_t Consume(size_t n);
  void MarkClosed();

  const uint64_t id_;
  posix::UniqueFd fd_;
  const std::string peer_;
  bool closed_ = false;
  State state_ = State::kReading;
  uint32_t interest_ = 0;

  std::string in_;             // received bytes not yet consumed
  size_t scanned_ = 0;         // bytes of in_ already searched for the end of the head
  bool line_checked_ = false;  // the current request's line was found acceptable
  bool head_started_ = false;
  bool peer_done_ = false;

  std::string out_;
  size_t out_pos_ = 0;
  bool close_after_ = false;
  size_t served_ = 0;
  size_t discarded_ = 0;  // bytes thrown away while lingering

  // Kept by the table, which indexes them.
  bool has_deadline_ = false;
  TimePoint deadline_{};
  bool waiting_ = false;  // waits for a request: may be evicted to make room
  TimePoint waiting_since_{};
};

}  // namespace rc::router
