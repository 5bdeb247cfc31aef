// Listening TCP sockets on every interface (internal to the router).
#pragma once

#include <string>

#include "platform/libs/errors/errors.h"
#include "platform/libs/posix/unique_fd.h"

namespace rc::router {

struct Listener {
  posix::UniqueFd fd;  // non-blocking, close-on-exec
  int port = 0;        // the bound port
  bool ipv6 = false;   // dual-stack [::] rather than 0.0.0.0
};

// Listens on TCP port on every interface: dual-stack IPv6 where the host has IPv6, else IPv4.
// Errors read like "listen tcp :8080: bind: address already in use".
errors::Result<Listener> ListenTCP(int port);

// accept() failures that concern one connection only and are retried at once.
bool IsTransientAcceptError(int err);
// accept() failures from exhausted descriptors or memory, retried after a pause.
bool IsResourceAcceptError(int err);

}  // namespace rc::router
