// What every call through a typed client has in common (internal to this package).
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/record_converter/metrics/metrics.h"

#include "tools/pkg/grpc/grpcclient/connection.h"

namespace rc::clients {

// The generated stub of Service bound to one connection: one stub per element channel of the
// connection, and per call the one of the channel the connection picks.
template <typename Service>
class boundStub {
 public:
  explicit boundStub(std::shared_ptr<grpcclient::Connection> conn) : conn_(std::move(conn)) {
    for (const auto& channel : conn_->Channels()) stubs_.push_back(Service::NewStub(channel));
  }
  typename Service::Stub& next() const { return *stubs_[conn_->PickIndex()]; }
  const grpcclient::Connection& connection() const { return *conn_; }

 private:
  std::shared_ptr<grpcclient::Connection> conn_;
  std::vector<std::unique_ptr<typename Service::Stub>> stubs_;
};

// Runs call(context) with a context whose deadline is timeout from now. A timeout that has
// already passed fails at once, without issuing the call, as gRPC reports a passed deadline.
// Every call is counted under method (the RPC's name) and its status code.
template <typename Call>
grpc::Status CallWithDeadline(std::string_view method, std::chrono::seconds timeout, Call&& call) {
  if (timeout <= std::chrono::seconds::zero()) {
    metrics::GrpcCall(method, grpc::StatusCode::DEADLINE_EXCEEDED);
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  }
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  grpc::Status status = call(&context);
  metrics::GrpcCall(method, status.error_code());
  return status;
}

}  // namespace rc::clients
