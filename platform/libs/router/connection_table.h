// The event loop's open connections and their indexes (internal to the router): by id, by peer
// address (for the per-peer cap), by deadline, and those waiting for a request by age (the ones
// evicted first at a cap), plus the bytes of incomplete request heads held over all of them.
//
// A connection enters through Add and leaves through Close only, which keep every index
// consistent. Close takes the connection out of every index and closes its descriptor at once,
// but the object stays valid until FreeClosed, which the loop calls when its turn is over: a
// reference held while handling an event never dangles, and closed() tells that it ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/libs/posix/unique_fd.h"
#include "platform/libs/router/connection.h"

namespace rc::router {

class ConnectionTable {
 public:
  // Ids are given out from first_id up; max_buffered caps the bytes of incomplete heads held.
  ConnectionTable(uint64_t first_id, size_t max_buffered);

  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Takes the descriptor as a new connection from peer, reading and not yet waiting.
  Connection& Add(posix::UniqueFd fd, std::string peer);
  // Ends the connection: out of every index, descriptor closed; freed by FreeClosed. Once only.
  void Close(Connection& c);
  // Frees the connections closed since the last call; no reference to them may be held.
  void FreeClosed() { closed_.clear(); }

  // The open connection with this id; nullptr once it is closed.
  Connection* Find(uint64_t id);
  size_t size() const { return conns_.size(); }
  bool empty() const { return conns_.empty(); }
  // The ids of the open connections.
  std::vector<uint64_t> Ids() const;
  // Open connections from peer.
  size_t PeerCount(const std::string& peer) const;

  // The connection's one deadline, replacing any earlier one. Setting a deadline or waiting on a
  // closed connection does nothing.
  void SetDeadline(Connection& c, TimePoint at);
  void ClearDeadline(Connection& c);
  // The earliest deadline of all.
  std::optional<TimePoint> NextDeadline() const;
  // A connection whose deadline is not after now, its deadline removed; nullptr when none.
  Connection* PopExpired(TimePoint now);

  // Whether the connection waits for a request (and may be evicted to make room); its age counts
  // from now on each change to waiting.
  void SetWaiting(Connection& c, bool waiting);
  // The connection that has waited longest, over all or from peer; nullptr when none waits.
  Connection* OldestWaiting();
  Connection* OldestWaiting(const std::string& peer);

  // Keeps n received bytes in the connection's input; false (nothing kept) when they would pass
  // the cap over all connections.
  bool Buffer(Connection& c, const char* data, size_t n);
  // Drops the first n bytes of the connection's input (all of it by default).
  void Consume(Connection& c, size_t n = std::string::npos);

 private:
  using Index = std::set<std::pair<TimePoint, uint64_t>>;  // earliest first
  struct Peer {
    size_t count = 0;
    Index waiting;
  };

  Connection* FirstOf(const Index& index);

  const size_t max_buffered_;
  uint64_t next_id_;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> conns_;
  std::vector<std::unique_ptr<Connection>> closed_;
  std::unordered_map<std::string, Peer> peers_;
  Index deadlines_;
  Index waiting_;
  size_t buffered_ = 0;
};

}  // namespace rc::router
