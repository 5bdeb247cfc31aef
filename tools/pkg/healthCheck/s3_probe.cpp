// The S3 component on the client of the current storage.
#include <chrono>
#include <utility>

#include "platform/libs/s3/s3.h"
#include "tools/pkg/healthCheck/s3_health_check.h"

namespace rc::healthcheck {

std::shared_ptr<S3HealthCheckService> NewS3HealthCheckService(std::shared_ptr<s3::Client> client,
                                                              HCStatus error_status,
                                                              logger::SugaredLogger logger,
                                                              Clock clock) {
  ReachabilityProbeFunc probe;
  if (client) {
    probe = [client = std::move(client)] { return client->Probe(std::chrono::seconds(3)).ok(); };
  }
  return NewS3HealthCheckService(std::move(probe), error_status, std::move(logger),
                                 std::move(clock));
}

}  // namespace rc::healthcheck
