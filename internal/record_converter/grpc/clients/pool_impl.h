// The pool's implementation, exposed to this package's tests.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "config/config.h"
#include "internal/record_converter/grpc/clients/pool.h"

namespace rc::clients {

class clientsPool final : public ClientsPool {
 public:
  explicit clientsPool(const config::Config& cfg) : config(cfg) {}

  std::shared_ptr<VazurezaClient> GetVazurezaClient() const override;
  std::shared_ptr<EventServiceClient> GetEventServiceClient() const override;
  errors::Result<std::shared_ptr<KmsClient>> GetKmsClient() const override;

  // Each builds one typed client (one new connection) and appends it to its list.
  errors::Error addVazurezaClient();
  errors::Error addKmsClient();
  errors::Error addEventServiceClient();

  const config::Config& config;
  std::vector<std::shared_ptr<VazurezaClient>> vazurezaClients;
  std::vector<std::shared_ptr<KmsClient>> kmsClients;
  std::vector<std::shared_ptr<EventServiceClient>> eventServiceClients;
};

using clientAdder = std::function<errors::Error()>;

// Calls each adder capacity times in a row, in the order given; the first error ends it.
// ErrClientsPoolCapacityNotNatural when capacity < 1.
errors::Error createClients(int capacity, const std::vector<clientAdder>& adders);

}  // namespace rc::clients
