// The error of a call that never reached a server, recognised without gRPC's headers.
#pragma once

#include "platform/libs/errors/errors.h"

namespace rc::grpcclient {

// The cause of the error of a call that never reached a server: no connection could be made to
// any address (UNAVAILABLE, as the channel reports it while it cannot connect, e.g. "failed to
// connect to all addresses; last error: ..."), so no server can have acted on it and repeating it
// is safe. A call that was sent and then lost (a closed connection, a time-out) is not one.
extern const errors::Error ErrNotReached;

}  // namespace rc::grpcclient
