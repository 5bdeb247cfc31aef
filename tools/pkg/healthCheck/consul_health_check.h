// The Consul component: healthy when the Consul agent describes itself (GET /v1/agent/self;
// any successful answer counts). A successful check is trusted for 10 seconds.
#pragma once

#include <functional>
#include <memory>

#include "platform/libs/errors/errors.h"
#include "platform/libs/logger/logger.h"
#include "tools/pkg/healthCheck/expiring_cache.h"
#include "tools/pkg/healthCheck/monitored_service.h"

namespace rc::consul {
class Consul;  // tools/pkg/consul
}  // namespace rc::consul

namespace rc::healthcheck {

// Asks the agent for its own description; the empty error when it answered successfully.
using AgentSelfFunc = std::function<errors::Error()>;

class ConsulHealthCheckService final : public MonitoredService {
 public:
  // agent_self empty: Consul is not enabled and Check returns ErrComponentNotInitialized.
  ConsulHealthCheckService(AgentSelfFunc agent_self, HCStatus error_status,
                           logger::SugaredLogger logger, Clock clock = {});

  // ErrComponentNotInitialized without Consul; the empty error while a successful check is
  // younger than 10 seconds; otherwise asks the agent. A failure is logged at Error (logger
  // "ConsulHealthCheck") and returned as "consul health check failed: <cause>", cause kept.
  errors::Error Check() override;
  HCStatus ErrorStatus() const override { return error_status_; }
  ComponentName Name() const override { return "Consul"; }

 private:
  errors::Error checkConsul();

  AgentSelfFunc agent_self_;
  ExpiringCache cache_;
  HCStatus error_status_;
  logger::SugaredLogger logger_;
};

std::shared_ptr<ConsulHealthCheckService> NewConsulHealthCheckService(AgentSelfFunc agent_self,
                                                                      HCStatus error_status,
                                                                      logger::SugaredLogger logger,
                                                                      Clock clock = {});

// The component on the service's Consul wrapper (null when Consul is not enabled); its check asks
// the wrapper's agent endpoint group for the agent's own description.
std::shared_ptr<ConsulHealthCheckService> NewConsulHealthCheckService(
    std::shared_ptr<consul::Consul> consul, HCStatus error_status, logger::SugaredLogger logger,
    Clock clock = {});

}  // namespace rc::healthcheck
