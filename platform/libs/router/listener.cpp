/*
 * Opens the router's listening TCP socket and sorts accept errors into those to retry at once and
 * those to retry later. ListenTCP goes through socket, bind, listen and getsockname, and a failure
 * in any of them returns an error naming that step. The descriptor stays with a local owner until
 * the end, so an early return closes it.
 */
#include "platform/libs/router/listener.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/libs/posix/error.h"

namespace rc::router {
namespace {

// err is passed by value so that errno is read before formatting or closing the socket can change
// it.
errors::Error ListenError(int port, const char* op, int err) {
  return errors::Error::New(fmt::format("listen tcp :{}: {}: {}", port, op, posix::ErrnoText(err)));
}

}  // namespace

bool IsTransientAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    // Linux reports pending network errors of the new connection through accept.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
  }
}

bool IsResourceAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

errors::Result<Listener> ListenTCP(int port) {
  // Checked before the cast to uint16_t, which would wrap: 65616 would bind port 80. Port 0 is
  // allowed and lets the kernel choose.
  if (port < 0 || port > 65535) {
    return errors::Error::New(fmt::format("listen tcp :{}: invalid port", port));
  }
  Listener l;
  l.ipv6 = true;
  posix::UniqueFd owned(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Only missing IPv6 support leads to the IPv4 attempt; other failures, such as running out of
  // descriptors, are reported as they are.
  if (!owned && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    l.ipv6 = false;
    owned.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  }
  if (!owned) return ListenError(port, "socket", errno);
  const int fd = owned.get();

  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  int rc;
  if (l.ipv6) {
    int zero = 0;  // also accept IPv4 connections
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  if (rc != 0) {
    return ListenError(port, "bind", errno);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    return ListenError(port, "listen", errno);
  }
  // Asks for the port actually bound, which differs from the argument when that was 0.
  // sockaddr_storage has room for either family.
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return ListenError(port, "getsockname", errno);
  }
  l.port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  l.fd = std::move(owned);
  return l;
}

}  // namespace rc::router
