// New: the server with the service's own health-check components, on its real S3 client and
// Consul wrapper.
#include <utility>

#include "internal/record_converter/http/server.h"
#include "tools/pkg/healthCheck/consul_health_check.h"
#include "tools/pkg/healthCheck/s3_health_check.h"

namespace rc::http {

errors::Result<std::unique_ptr<Server>> New(const config::Config& config,
                                            logger::SugaredLogger logger,
                                            std::shared_ptr<s3::Client> s3_client,
                                            std::shared_ptr<consul::Consul> consul) {
  auto s3_component = healthcheck::NewS3HealthCheckService(std::move(s3_client),
                                                           healthcheck::HCStatus::kFail, logger);
  auto consul_component = healthcheck::NewConsulHealthCheckService(
      std::move(consul), healthcheck::HCStatus::kWarn, logger);
  return NewWithComponents(config, std::move(logger), std::move(consul_component),
                           std::move(s3_component));
}

}  // namespace rc::http
