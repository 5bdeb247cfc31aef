// Serving one accepted connection (internal to the router): HTTP keep-alive over a socket stream
// whose reads are bounded in time and bytes, so that slow or hostile clients cannot hold a
// worker or memory for long.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>

#include "platform/libs/router/router.h"

namespace router {

// Parses one request from the stream, routes it and writes the answer (httplib's
// Server::process_request). Returns false when the connection cannot go on.
using ProcessFunc =
    std::function<bool(httplib::Stream& stream, bool close_connection, bool& connection_closed,
                       const std::function<void(httplib::Request&)>& setup)>;

// Serves requests on fd until the client closes, a limit of options is reached, a request
// announces a body (answered, then the connection is closed), or stop_fd becomes readable.
// Closes fd. Never throws.
void ServeConnection(int fd, const ProcessFunc& process, const Options& options, int stop_fd,
                     const std::atomic<bool>& stopping) noexcept;

}  // namespace router
