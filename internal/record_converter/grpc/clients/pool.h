// The pool of typed clients: GRPC_CLIENTS_POOL_CAPACITY clients per remote service, each on a
// connection of its own, handed out at random. Built once at start-up, read-only afterwards;
// the getters are safe for concurrent use.
#pragma once

#include <memory>

#include "internal/record_converter/grpc/clients/eventService.h"
#include "internal/record_converter/grpc/clients/kms.h"
#include "internal/record_converter/grpc/clients/vazureza.h"
#include "platform/libs/errors/errors.h"

namespace rc::config {
struct Config;
}

namespace rc::clients {

// "clients pool capacity is not a natural number"
extern const errors::Error ErrClientsPoolCapacityNotNatural;

class ClientsPool {
 public:
  virtual ~ClientsPool() = default;
  // A records client chosen uniformly at random.
  virtual std::shared_ptr<VazurezaClient> GetVazurezaClient() const = 0;
  // An event client chosen uniformly at random.
  virtual std::shared_ptr<EventServiceClient> GetEventServiceClient() const = 0;
  // A key management client chosen at random; "kms client is not initialized" when KMS_ADDRESSES
  // is empty.
  virtual errors::Result<std::shared_ptr<KmsClient>> GetKmsClient() const = 0;
};

// Opens GRPC_CLIENTS_POOL_CAPACITY connections per service (none for key management when
// KMS_ADDRESSES is empty). A server that is down does not fail this; calls fail later. Errors:
// ErrClientsPoolCapacityNotNatural, or the first "create grpc connection: ..." of a constructor.
// cfg must outlive the pool.
errors::Result<std::shared_ptr<ClientsPool>> NewClientsPool(const config::Config& cfg);

}  // namespace rc::clients
