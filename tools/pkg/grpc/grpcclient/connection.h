// Connections to a gRPC service over one or several addresses.
//
// One address is dialled as it is, with gRPC's default policy. Two or more addresses form one
// logical connection ("multi:///a,b"): each element gets a channel of its own (resolved by its own
// scheme, e.g. dns:///host:port, or taken as a host:port), every element channel balances
// round-robin over what its element resolves to, and Pick() spreads calls round-robin over the
// elements whose channel is READY. Element states are kept current by gRPC's connectivity
// notifications. Every channel uses a private subchannel pool, so each Connection owns its
// transports: N connections to one service really open N transports per address.
//
// Dialling never waits for a server: channels start connecting at once and reconnect by
// themselves; a server that is down shows only as failing calls. Thread-safe.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/libs/errors/errors.h"
#include "tools/pkg/grpc/grpcclient/tls.h"

namespace rc::grpcclient {

// What dialling is made of; DialOptions change it.
struct DialSettings {
  std::shared_ptr<grpc::ChannelCredentials> Credentials;  // null: plain text
  std::string DefaultServiceConfig;                       // JSON; empty: gRPC's default policy
  grpc::ChannelArguments Arguments;
};
using DialOption = std::function<void(DialSettings&)>;

DialOption WithTransportCredentials(std::shared_ptr<grpc::ChannelCredentials> creds);
DialOption WithDefaultServiceConfig(std::string json);
DialOption WithChannelArgument(std::string name, int value);
DialOption WithChannelArgument(std::string name, std::string value);

// The default service configuration of a multi-address connection.
inline constexpr char kRoundRobinServiceConfig[] =
    R"({"loadBalancingConfig": [{"round_robin":{}}]})";

struct ConnectionConfig {
  std::vector<std::string> Addresses;
  std::shared_ptr<TLSConfig> TLS;   // null: plain text
  std::vector<DialOption> Options;  // the caller's extra options, applied first
};

// Bounds the dialling step only; calls on the connection are not affected.
struct Context {
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
  // A root context that is never cancelled and has no deadline.
  static Context Background() { return Context{}; }
  static Context WithTimeout(std::chrono::steady_clock::duration d) {
    return Context{std::chrono::steady_clock::now() + d};
  }
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The dialled target: the address itself, or "multi:///" + the addresses joined by ",".
  const std::string& Target() const { return target_; }
  // The service configuration given to the channels ("" for a single address).
  const std::string& ServiceConfig() const { return serviceConfig_; }

  // The channel for the next call: round-robin over the READY elements; when none is READY, over
  // those still connecting (the call waits for them within its deadline); else over all.
  std::shared_ptr<grpc::Channel> Pick() const;
  // Index of the channel Pick() would hand out next, and the channel at an index; typed clients
  // keep one stub per channel and use these to avoid rebuilding stubs per call.
  std::size_t PickIndex() const;
  const std::vector<std::shared_ptr<grpc::Channel>>& Channels() const { return channels_; }

  // Connectivity state of the element channel at index (as last reported by gRPC).
  grpc_connectivity_state ElementState(std::size_t index) const;

  struct Watcher;  // connectivity watcher shared with gRPC's completion queue

 private:
  friend errors::Result<std::shared_ptr<Connection>> NewConnectionWithContext(const Context&,
                                                                              ConnectionConfig);
  Connection(std::string target, std::string serviceConfig,
             std::vector<std::shared_ptr<grpc::Channel>> channels);

  std::string target_;
  std::string serviceConfig_;
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::shared_ptr<Watcher> watcher_;
  mutable std::atomic<std::size_t> next_{0};
};

// NewConnectionWithContext with Context::Background().
errors::Result<std::shared_ptr<Connection>> NewConnection(ConnectionConfig config);

// Builds the credentials from config.TLS (error: "make tls creds: <cause>"), adds them to the
// options and dials. With one address the target is that address unchanged and no service
// configuration is set; otherwise the round-robin configuration is set and the target is
// "multi:///" + the addresses joined by ",". Fails when no usable address is given, or when ctx
// has expired by the end of dialling ("context deadline exceeded").
errors::Result<std::shared_ptr<Connection>> NewConnectionWithContext(const Context& ctx,
                                                                     ConnectionConfig config);

}  // namespace rc::grpcclient
