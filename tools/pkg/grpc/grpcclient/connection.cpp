#include "tools/pkg/grpc/grpcclient/connection.h"

#include <fmt/format.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>

#include <thread>

namespace rc::grpcclient {

DialOption WithTransportCredentials(std::shared_ptr<grpc::ChannelCredentials> creds) {
  return [creds = std::move(creds)](DialSettings& s) { s.Credentials = creds; };
}
DialOption WithDefaultServiceConfig(std::string json) {
  return [json = std::move(json)](DialSettings& s) { s.DefaultServiceConfig = json; };
}
DialOption WithChannelArgument(std::string name, int value) {
  return [name = std::move(name), value](DialSettings& s) { s.Arguments.SetInt(name, value); };
}
DialOption WithChannelArgument(std::string name, std::string value) {
  return [name = std::move(name), value = std::move(value)](DialSettings& s) {
    s.Arguments.SetString(name, value);
  };
}

// Latest connectivity state of each element channel; shared by the Connection and the pending
// state watches, which may outlive it by up to one watch period.
struct Connection::Watcher {
  explicit Watcher(std::size_t n) : states(n) {}
  std::vector<std::atomic<int>> states;
  std::atomic<bool> closed{false};
};

namespace {

// How long one state watch waits before it is renewed. A change is reported at once; the period
// only bounds how long a closed connection's channels stay referenced by gRPC.
constexpr auto kWatchPeriod = std::chrono::seconds(2);

// One completion queue and thread for all state watches of the process, made on first use and
// kept until the process ends.
grpc::CompletionQueue& WatchQueue();

// A pending state watch of one element channel. It does not keep the channel alive.
class ElementWatch {
 public:
  ElementWatch(std::shared_ptr<Connection::Watcher> watcher, std::size_t index,
               const std::shared_ptr<grpc::Channel>& channel)
      : watcher_(std::move(watcher)), index_(index), channel_(channel) {}

  // Hands this watch to gRPC until the state moves away from observed or the period ends.
  void Arm(grpc::Channel& channel, grpc_connectivity_state observed) {
    // The completion queue hands the watch to its thread through gRPC's own synchronisation;
    // this release (paired with the acquire in OnDone) states that hand-over in C++ terms too.
    observed_.store(observed, std::memory_order_release);
    channel.NotifyOnStateChange(observed, std::chrono::system_clock::now() + kWatchPeriod,
                                &WatchQueue(), this);
  }

  // The watch completed: the state changed, or the period ended.
  void OnDone() {
    (void)observed_.load(std::memory_order_acquire);
    std::shared_ptr<grpc::Channel> channel = channel_.lock();
    if (!channel || watcher_->closed.load(std::memory_order_acquire)) {
      delete this;
      return;
    }
    grpc_connectivity_state state = channel->GetState(false);
    // Like a round-robin balancer, keep every element connected: an idle channel reconnects.
    if (state == GRPC_CHANNEL_IDLE) state = channel->GetState(true);
    watcher_->states[index_].store(state, std::memory_order_release);
    Arm(*channel, state);
  }

 private:
  std::shared_ptr<Connection::Watcher> watcher_;
  std::size_t index_;
  std::weak_ptr<grpc::Channel> channel_;
  std::atomic<grpc_connectivity_state> observed_{GRPC_CHANNEL_IDLE};
};

grpc::CompletionQueue& WatchQueue() {
  static grpc::CompletionQueue* queue = [] {
    auto* q = new grpc::CompletionQueue();
    std::thread([q] {
      void* tag = nullptr;
      bool ok = false;
      // ok tells a change from the end of the period; either way the state is read afresh.
      while (q->Next(&tag, &ok)) static_cast<ElementWatch*>(tag)->OnDone();
    }).detach();
    return q;
  }();
  return *queue;
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

Connection::Connection(std::string target, std::string serviceConfig,
                       std::vector<std::shared_ptr<grpc::Channel>> channels)
    : target_(std::move(target)),
      serviceConfig_(std::move(serviceConfig)),
      channels_(std::move(channels)),
      watcher_(std::make_shared<Watcher>(channels_.size())) {
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    // Leave the idle state at once rather than at the first call.
    grpc_connectivity_state state = channels_[i]->GetState(true);
    watcher_->states[i].store(state, std::memory_order_relaxed);
  }
  if (channels_.size() < 2) return;  // a single channel needs no picking
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    auto* watch = new ElementWatch(watcher_, i, channels_[i]);
    watch->Arm(*channels_[i], static_cast<grpc_connectivity_state>(
                                  watcher_->states[i].load(std::memory_order_relaxed)));
  }
}

Connection::~Connection() { watcher_->closed.store(true, std::memory_order_release); }

grpc_connectivity_state Connection::ElementState(std::size_t index) const {
  return static_cast<grpc_connectivity_state>(
      watcher_->states.at(index).load(std::memory_order_acquire));
}

std::size_t Connection::PickIndex() const {
  const std::size_t n = channels_.size();
  if (n < 2) return 0;
  const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed);
  // Candidates in order of preference: READY elements; else those that may still become ready
  // (a call waits for them within its deadline); else all, and the call fails fast.
  auto pickAmong = [&](auto accept) -> std::optional<std::size_t> {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += accept(ElementState(i)) ? 1 : 0;
    if (count == 0) return std::nullopt;
    std::size_t want = turn % count;
    for (std::size_t i = 0; i < n; ++i) {
      if (!accept(ElementState(i))) continue;
      if (want-- == 0) return i;
    }
    return std::nullopt;
  };
  if (auto i = pickAmong([](grpc_connectivity_state s) { return s == GRPC_CHANNEL_READY; })) {
    return *i;
  }
  if (auto i = pickAmong([](grpc_connectivity_state s) {
        return s == GRPC_CHANNEL_CONNECTING || s == GRPC_CHANNEL_IDLE;
      })) {
    return *i;
  }
  return turn % n;
}

std::shared_ptr<grpc::Channel> Connection::Pick() const { return channels_[PickIndex()]; }

errors::Result<std::shared_ptr<Connection>> NewConnection(ConnectionConfig config) {
  return NewConnectionWithContext(Context::Background(), std::move(config));
}

errors::Result<std::shared_ptr<Connection>> NewConnectionWithContext(const Context& ctx,
                                                                     ConnectionConfig config) {
  auto creds = makeTLSCredentials(config.TLS.get());
  if (!creds.ok()) return errors::Wrap(creds.error(), "make tls creds");
  config.Options.push_back(WithTransportCredentials(*creds));

  std::string target;
  std::vector<std::string> elements;
  if (config.Addresses.size() == 1) {
    target = config.Addresses.front();
    if (target.empty()) return errors::Error::New("dial: empty target");
    elements.push_back(target);
  } else {
    config.Options.push_back(WithDefaultServiceConfig(kRoundRobinServiceConfig));
    target = "multi:///" + join(config.Addresses, ",");
    elements = config.Addresses;
    if (elements.empty()) return errors::Error::New("dial " + target + ": no address in target");
  }

  DialSettings settings;
  // A server that comes back (a restart, a deploy) is connected to again within 10 s, not after
  // gRPC's default back-off of up to two minutes: reports that could not reach it are repeated
  // for a bounded time only. An option may set another value.
  settings.Arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 10000);
  for (const auto& option : config.Options) {
    if (option) option(settings);
  }
  if (!settings.Credentials)
    return errors::Error::New("dial " + target + ": no transport credentials");
  // Each connection owns its transports: without this, channels with equal arguments share
  // subchannels and N connections would be one transport.
  settings.Arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (!settings.DefaultServiceConfig.empty()) {
    settings.Arguments.SetServiceConfigJSON(settings.DefaultServiceConfig);
  }

  std::vector<std::shared_ptr<grpc::Channel>> channels;
  channels.reserve(elements.size());
  for (const auto& element : elements) {
    // An element with a resolver scheme gRPC knows (dns:, ipv4:, ipv6:, unix:) is resolved by it;
    // any other text is a host:port that gRPC resolves by name.
    auto channel = grpc::CreateCustomChannel(element, settings.Credentials, settings.Arguments);
    if (!channel)
      return errors::Error::New(
          fmt::format("dial {}: cannot create channel for {}", target, element));
    channels.push_back(std::move(channel));
  }
  std::shared_ptr<Connection> conn(
      new Connection(target, settings.DefaultServiceConfig, std::move(channels)));
  if (std::chrono::steady_clock::now() > ctx.Deadline) {
    return errors::Error::New("context deadline exceeded");
  }
  return conn;
}

}  // namespace rc::grpcclient
