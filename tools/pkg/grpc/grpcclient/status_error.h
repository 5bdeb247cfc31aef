// gRPC call statuses as error values.
#pragma once

#include <grpcpp/support/status.h>

#include <string_view>

#include "platform/libs/errors/errors.h"

namespace grpcclient {

// The code's name as gRPC services report it in their texts: "DeadlineExceeded", "Unavailable", ...
std::string_view CodeName(grpc::StatusCode code);

// The empty error for OK; otherwise "rpc error: code = <CodeName> desc = <message>".
errors::Error StatusError(const grpc::Status& status);

}  // namespace grpcclient
