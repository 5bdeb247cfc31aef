#include "tools/pkg/healthCheck/s3_health_check.h"

#include <chrono>
#include <utility>

namespace rc::healthcheck {
namespace {
constexpr char kCacheKey[] = "s3";
constexpr std::chrono::seconds kTrustHealthy{10};
}  // namespace

const char kS3ConnectionFailed[] = "s3 connection failed";

S3HealthCheckService::S3HealthCheckService(ReachabilityProbeFunc probe, HCStatus error_status,
                                           logger::SugaredLogger logger, Clock clock)
    : probe_(std::move(probe)),
      cache_(std::move(clock)),
      error_status_(error_status),
      logger_(std::move(logger)) {}

errors::Error S3HealthCheckService::Check() {
  if (!probe_) return ErrComponentNotInitialized;
  if (cache_.Has(kCacheKey)) return {};
  return checkS3();
}

errors::Error S3HealthCheckService::checkS3() {
  bool reachable = false;
  try {
    reachable = probe_();
  } catch (...) {
    reachable = false;  // a probe that breaks counts as unreachable
  }
  if (!reachable) {
    logger_.Named("HealthCheck").Error(kS3ConnectionFailed);
    return errors::Error::New(kS3ConnectionFailed);
  }
  cache_.Set(kCacheKey, kTrustHealthy);
  return {};
}

std::shared_ptr<S3HealthCheckService> NewS3HealthCheckService(ReachabilityProbeFunc probe,
                                                              HCStatus error_status,
                                                              logger::SugaredLogger logger,
                                                              Clock clock) {
  return std::make_shared<S3HealthCheckService>(std::move(probe), error_status, std::move(logger),
                                                std::move(clock));
}

}  // namespace rc::healthcheck
