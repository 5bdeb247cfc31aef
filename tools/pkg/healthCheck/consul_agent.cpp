// The Consul component on the service's Consul wrapper.
#include <utility>

#include "tools/pkg/consul/consul.h"
#include "tools/pkg/healthCheck/consul_health_check.h"

namespace rc::healthcheck {

std::shared_ptr<ConsulHealthCheckService> NewConsulHealthCheckService(
    std::shared_ptr<consul::Consul> consul, HCStatus error_status, logger::SugaredLogger logger,
    Clock clock) {
  AgentSelfFunc agent_self;
  if (consul) {
    agent_self = [consul = std::move(consul)]() -> errors::Error {
      return consul->Agent().Self().error();
    };
  }
  return NewConsulHealthCheckService(std::move(agent_self), error_status, std::move(logger),
                                     std::move(clock));
}

}  // namespace rc::healthcheck
