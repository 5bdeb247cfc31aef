// gRPC call statuses as error values.
#pragma once

#include <grpcpp/support/status.h>

#include <string_view>

#include "platform/libs/errors/errors.h"
#include "tools/pkg/grpc/grpcclient/not_reached.h"

namespace rc::grpcclient {

// The code's name as gRPC services report it in their texts: "DeadlineExceeded", "Unavailable", ...
std::string_view CodeName(grpc::StatusCode code);

// The empty error for OK; otherwise "rpc error: code = <CodeName> desc = <message>", with
// ErrNotReached as its cause when the call never reached a server.
errors::Error StatusError(const grpc::Status& status);

}  // namespace rc::grpcclient
