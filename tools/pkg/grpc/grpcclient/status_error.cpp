#include "tools/pkg/grpc/grpcclient/status_error.h"

#include <string>

namespace rc::grpcclient {

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: break;
  }
  return {};
}

const errors::Error ErrNotReached = errors::Error::New("the call reached no server");

namespace {

// The channel's own words while no connection to any address can be made (gRPC's load-balancing
// pickers in their failure state, and a name that resolves to nothing). A server's UNAVAILABLE
// and a connection lost mid-call have other texts.
bool ConnectionNeverMade(const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return false;
  const std::string& message = status.error_message();
  for (std::string_view prefix :
       {"failed to connect to all addresses", "connections to all backends failing",
        "empty address list", "DNS resolution failed"}) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

errors::Error StatusError(const grpc::Status& status) {
  if (status.ok()) return {};
  std::string name(CodeName(status.error_code()));
  // A code outside the known range still needs a readable text.
  if (name.empty()) name = "Code(" + std::to_string(static_cast<int>(status.error_code())) + ")";
  std::string text = "rpc error: code = " + name + " desc = " + status.error_message();
  if (ConnectionNeverMade(status)) return errors::Error::WithCause(std::move(text), ErrNotReached);
  return errors::Error::New(std::move(text));
}

}  // namespace rc::grpcclient
