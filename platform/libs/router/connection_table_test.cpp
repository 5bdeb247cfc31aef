#include "platform/libs/router/connection_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <string>

namespace rc::router {
namespace {

using namespace std::chrono_literals;

posix::UniqueFd Socket() {
  std::array<int, 2> fds{};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
  ::close(fds[1]);
  return posix::UniqueFd(fds[0]);
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Close is the one way out: the connection leaves every index at once, its descriptor is closed,
// and the object stays readable until the turn's FreeClosed (ASan reports a use after free).
TEST(ConnectionTable, CloseLeavesEveryIndexAndFreesAtTheTurnsEnd) {
  ConnectionTable t(16, 100);
  Connection& a = t.Add(Socket(), "p1");
  Connection& b = t.Add(Socket(), "p1");
  Connection& c = t.Add(Socket(), "p2");
  EXPECT_EQ(a.id(), 16u);
  EXPECT_EQ(c.id(), 18u);
  const auto now = Clock::now();
  t.SetWaiting(a, true);
  t.SetWaiting(b, true);
  t.SetDeadline(a, now + 1s);
  t.SetDeadline(b, now + 2s);
  ASSERT_TRUE(t.Buffer(a, "GET", 3));
  EXPECT_EQ(t.PeerCount("p1"), 2u);
  EXPECT_EQ(t.OldestWaiting(), &a);
  EXPECT_EQ(t.OldestWaiting("p1"), &a);
  EXPECT_EQ(t.OldestWaiting("p2"), nullptr);

  const int a_fd = a.fd();
  t.Close(a);
  EXPECT_TRUE(a.closed());
  EXPECT_FALSE(IsOpen(a_fd));
  EXPECT_EQ(t.Find(16), nullptr);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.PeerCount("p1"), 1u);
  EXPECT_EQ(t.OldestWaiting(), &b);
  EXPECT_EQ(t.NextDeadline(), now + 2s);
  ASSERT_TRUE(t.Buffer(b, std::string(98, 'x').data(), 98)) << "a's bytes still counted";
  EXPECT_FALSE(t.Buffer(c, "yyy", 3)) << "over the cap over all connections";
  EXPECT_TRUE(c.input().empty());

  // Whatever still holds the closed connection during the turn cannot put it back.
  t.Close(a);
  t.SetWaiting(a, true);
  t.SetDeadline(a, now);
  EXPECT_FALSE(t.Buffer(a, "z", 1));
  EXPECT_EQ(a.peer(), "p1");
  EXPECT_EQ(t.PeerCount("p1"), 1u);
  EXPECT_EQ(t.OldestWaiting(), &b);
  EXPECT_EQ(t.PopExpired(now + 1s), nullptr);
  t.FreeClosed();

  EXPECT_EQ(t.PopExpired(now + 2s), &b);
  EXPECT_EQ(t.PopExpired(now + 2s), nullptr) << "a deadline expires once";
  t.Close(b);
  t.Close(c);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.PeerCount("p1"), 0u);
  EXPECT_EQ(t.OldestWaiting(), nullptr);
  EXPECT_TRUE(t.Buffer(*t.Find(t.Add(Socket(), "p3").id()), std::string(100, 'x').data(), 100))
      << "closing gave every byte of the cap back";
  t.FreeClosed();
}

}  // namespace
}  // namespace rc::router
