// Connection settings of one remote service, from its configuration group (internal).
#pragma once

#include <chrono>

#include "config/config.h"
#include "tools/pkg/grpc/grpcclient/connection.h"

namespace rc::clients {

// The service's address list and TLS settings, no extra options.
grpcclient::ConnectionConfig ConnectionConfig(const config::GRPCService& service);

// GRPC_DEFAULT_TIMEOUT_SEC as a duration.
std::chrono::seconds CallTimeout(const config::Config& cfg);

}  // namespace rc::clients
