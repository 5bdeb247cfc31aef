#include "tools/pkg/healthCheck/consul_health_check.h"

#include <chrono>
#include <exception>
#include <utility>

namespace rc::healthcheck {
namespace {
constexpr char kCacheKey[] = "consul";
constexpr std::chrono::seconds kTrustHealthy{10};
}  // namespace

ConsulHealthCheckService::ConsulHealthCheckService(AgentSelfFunc agent_self, HCStatus error_status,
                                                   logger::SugaredLogger logger, Clock clock)
    : agent_self_(std::move(agent_self)),
      cache_(std::move(clock)),
      error_status_(error_status),
      logger_(std::move(logger)) {}

errors::Error ConsulHealthCheckService::Check() {
  if (!agent_self_) return ErrComponentNotInitialized;
  if (cache_.Has(kCacheKey)) return {};
  return checkConsul();
}

errors::Error ConsulHealthCheckService::checkConsul() {
  auto log = logger_.Named("ConsulHealthCheck");
  errors::Error err;
  try {
    err = agent_self_();
  } catch (const std::exception& e) {
    err = errors::Error::New(e.what());
  } catch (...) {
    err = errors::Error::New("unknown exception");
  }
  if (!err.ok()) {
    log.Error(err);
    return errors::Wrap(err, "consul health check failed");
  }
  cache_.Set(kCacheKey, kTrustHealthy);
  return {};
}

std::shared_ptr<ConsulHealthCheckService> NewConsulHealthCheckService(AgentSelfFunc agent_self,
                                                                      HCStatus error_status,
                                                                      logger::SugaredLogger logger,
                                                                      Clock clock) {
  return std::make_shared<ConsulHealthCheckService>(std::move(agent_self), error_status,
                                                    std::move(logger), std::move(clock));
}

}  // namespace rc::healthcheck
