// The S3 component: healthy when the current object storage answers a reachability probe. A
// successful check is trusted for 10 seconds.
#pragma once

#include <functional>
#include <memory>

#include "platform/libs/errors/errors.h"
#include "platform/libs/logger/logger.h"
#include "tools/pkg/healthCheck/expiring_cache.h"
#include "tools/pkg/healthCheck/monitored_service.h"

namespace rc::s3 {
class Client;  // platform/libs/s3
}  // namespace rc::s3

namespace rc::healthcheck {

// Runs one reachability probe of the S3 client; true when the storage counts as reachable.
using ReachabilityProbeFunc = std::function<bool()>;

// "s3 connection failed".
extern const char kS3ConnectionFailed[];

class S3HealthCheckService final : public MonitoredService {
 public:
  // probe empty: there is no S3 client and Check returns ErrComponentNotInitialized.
  S3HealthCheckService(ReachabilityProbeFunc probe, HCStatus error_status,
                       logger::SugaredLogger logger, Clock clock = {});

  // ErrComponentNotInitialized without a client; the empty error while a successful check is
  // younger than 10 seconds; otherwise probes. Unreachable storage is logged at Error (logger
  // "HealthCheck") and returned as a new error "s3 connection failed".
  errors::Error Check() override;
  HCStatus ErrorStatus() const override { return error_status_; }
  ComponentName Name() const override { return "S3"; }

 private:
  errors::Error checkS3();

  ReachabilityProbeFunc probe_;
  ExpiringCache cache_;
  HCStatus error_status_;
  logger::SugaredLogger logger_;
};

std::shared_ptr<S3HealthCheckService> NewS3HealthCheckService(ReachabilityProbeFunc probe,
                                                              HCStatus error_status,
                                                              logger::SugaredLogger logger,
                                                              Clock clock = {});

// The component on the client of the current storage (null when none was made); its check is
// the client's reachability probe (3 seconds at most).
std::shared_ptr<S3HealthCheckService> NewS3HealthCheckService(std::shared_ptr<s3::Client> client,
                                                              HCStatus error_status,
                                                              logger::SugaredLogger logger,
                                                              Clock clock = {});

}  // namespace rc::healthcheck
