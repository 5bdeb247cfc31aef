#include "platform/libs/router/connection_table.h"

namespace rc::router {

ConnectionTable::ConnectionTable(uint64_t first_id, size_t max_buffered)
    : max_buffered_(max_buffered), next_id_(first_id) {}

Connection& ConnectionTable::Add(posix::UniqueFd fd, std::string peer) {
  const uint64_t id = next_id_++;
  auto conn = std::make_unique<Connection>(id, std::move(fd), std::move(peer));
  Connection& c = *conn;
  ++peers_[c.peer()].count;
  conns_.emplace(id, std::move(conn));
  return c;
}

void ConnectionTable::Close(Connection& c) {
  auto it = conns_.find(c.id());
  if (it == conns_.end() || it->second.get() != &c) return;  // closed already
  ClearDeadline(c);
  SetWaiting(c, false);
  Consume(c);
  if (auto peer = peers_.find(c.peer()); peer != peers_.end() && --peer->second.count == 0) {
    peers_.erase(peer);
  }
  c.MarkClosed();
  closed_.push_back(std::move(it->second));
  conns_.erase(it);
}

Connection* ConnectionTable::Find(uint64_t id) {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second.get();
}

std::vector<uint64_t> ConnectionTable::Ids() const {
  std::vector<uint64_t> ids;
  ids.reserve(conns_.size());
  for (const auto& [id, c] : conns_) ids.push_back(id);
  return ids;
}

size_t ConnectionTable::PeerCount(const std::string& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.count;
}

void ConnectionTable::SetDeadline(Connection& c, TimePoint at) {
  if (c.closed()) return;  // a closed connection is in no index
  ClearDeadline(c);
  c.deadline_ = at;
  c.has_deadline_ = true;
  deadlines_.emplace(at, c.id());
}

void ConnectionTable::ClearDeadline(Connection& c) {
  if (c.has_deadline_) deadlines_.erase({c.deadline_, c.id()});
  c.has_deadline_ = false;
}

std::optional<TimePoint> ConnectionTable::NextDeadline() const {
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.begin()->first;
}

Connection* ConnectionTable::PopExpired(TimePoint now) {
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Connection* c = Find(deadlines_.begin()->second);
    if (c == nullptr) {
      deadlines_.erase(deadlines_.begin());  // cannot happen: Close clears the deadline
      continue;
    }
    ClearDeadline(*c);
    return c;
  }
  return nullptr;
}

void ConnectionTable::SetWaiting(Connection& c, bool waiting) {
  if (c.waiting_ == waiting || (waiting && c.closed())) return;
  Peer& peer = peers_[c.peer()];
  if (waiting) {
    c.waiting_since_ = Clock::now();
    waiting_.emplace(c.waiting_since_, c.id());
    peer.waiting.emplace(c.waiting_since_, c.id());
  } else {
    waiting_.erase({c.waiting_since_, c.id()});
    peer.waiting.erase({c.waiting_since_, c.id()});
  }
  c.waiting_ = waiting;
}

Connection* ConnectionTable::OldestWaiting() { return FirstOf(waiting_); }

Connection* ConnectionTable::OldestWaiting(const std::string& peer) {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : FirstOf(it->second.waiting);
}

Connection* ConnectionTable::FirstOf(const Index& index) {
  return index.empty() ? nullptr : Find(index.begin()->second);
}

bool ConnectionTable::Buffer(Connection& c, const char* data, size_t n) {
  if (c.closed() || buffered_ + n > max_buffered_) return false;
  c.Append(data, n);
  buffered_ += n;
  return true;
}

void ConnectionTable::Consume(Connection& c, size_t n) { buffered_ -= c.Consume(n); }

}  // namespace rc::router
