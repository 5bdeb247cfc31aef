#include "internal/record_converter/grpc/clients/pool.h"

#include <chrono>
#include <random>

#include "internal/record_converter/grpc/clients/pool_impl.h"

namespace rc::clients {

const errors::Error ErrClientsPoolCapacityNotNatural =
    errors::Error::New("clients pool capacity is not a natural number");

namespace {

// A uniformly random index in 0..n-1 (n > 0) from a non-cryptographic generator, randomly seeded
// once per thread so that concurrent getters never contend.
std::size_t RandomIndex(std::size_t n) {
  thread_local std::mt19937_64 generator = [] {
    std::uint64_t seed = 0;
    try {
      seed = std::random_device{}();
    } catch (...) {
      // No entropy source: the clock still makes threads and processes differ.
    }
    seed ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return std::mt19937_64(seed);
  }();
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

}  // namespace

std::shared_ptr<VazurezaClient> clientsPool::GetVazurezaClient() const {
  if (vazurezaClients.empty()) return nullptr;
  return vazurezaClients[RandomIndex(vazurezaClients.size())];
}

std::shared_ptr<EventServiceClient> clientsPool::GetEventServiceClient() const {
  if (eventServiceClients.empty()) return nullptr;
  return eventServiceClients[RandomIndex(eventServiceClients.size())];
}

errors::Result<std::shared_ptr<KmsClient>> clientsPool::GetKmsClient() const {
  if (kmsClients.empty()) return errors::Error::New("kms client is not initialized");
  return kmsClients[RandomIndex(kmsClients.size())];
}

errors::Error clientsPool::addVazurezaClient() {
  auto client = NewVazurezaClient(config);
  if (!client.ok()) return client.error();
  vazurezaClients.push_back(std::move(*client));
  return {};
}

errors::Error clientsPool::addKmsClient() {
  auto client = NewKmsClient(config);
  if (!client.ok()) return client.error();
  kmsClients.push_back(std::move(*client));
  return {};
}

errors::Error clientsPool::addEventServiceClient() {
  auto client = NewEventServiceClient(config);
  if (!client.ok()) return client.error();
  eventServiceClients.push_back(std::move(*client));
  return {};
}

errors::Error createClients(int capacity, const std::vector<clientAdder>& adders) {
  if (capacity < 1) return ErrClientsPoolCapacityNotNatural;
  for (const auto& add : adders) {
    for (int i = 0; i < capacity; ++i) {
      if (auto err = add(); !err.ok()) return err;
    }
  }
  return {};
}

errors::Result<std::shared_ptr<ClientsPool>> NewClientsPool(const config::Config& cfg) {
  auto pool = std::make_shared<clientsPool>(cfg);
  const int capacity = cfg.GRPC.ClientsPoolCapacity;
  if (auto err = createClients(capacity, {[&] { return pool->addVazurezaClient(); }}); !err.ok())
    return err;
  if (!cfg.KMS.Addresses.empty()) {
    if (auto err = createClients(capacity, {[&] { return pool->addKmsClient(); }}); !err.ok())
      return err;
  }
  if (auto err = createClients(capacity, {[&] { return pool->addEventServiceClient(); }});
      !err.ok()) {
    return err;
  }
  return std::shared_ptr<ClientsPool>(std::move(pool));
}

}  // namespace rc::clients
