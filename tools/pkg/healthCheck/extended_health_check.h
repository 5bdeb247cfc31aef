// The readiness aggregator: runs the checks of all components of one request in parallel and
// answers
//   {"status":"OK"|"WARN"|"FAIL","health":{"<name>":true|false,...,"errors":["<name>:
//   <text>",...]}}
// with HTTP 504 when the status is "FAIL" and 200 otherwise. The status is "FAIL" as soon as a
// component with error status FAIL fails, "WARN" when only WARN components fail, else "OK".
// A component answering ErrComponentNotInitialized leaves no trace. "errors" is always a list
// (in the order the failing checks finished); map keys are in ascending byte order.
#pragma once

#include <memory>
#include <vector>

#include "platform/libs/errors/errors.h"
#include "platform/libs/logger/logger.h"
#include "platform/libs/router/context.h"
#include "tools/pkg/healthCheck/monitored_service.h"

namespace rc::healthcheck {

// The readiness answer before it is written.
struct HCResponse {
  HCStatus Status = HCStatus::kOK;
  // Component name → passed, and "errors" → list of texts.
  nlohmann::json Health;

  int HTTPCode() const;
  nlohmann::ordered_json ToJSON() const;
};

class ExtendedHealthCheckService {
 public:
  ExtendedHealthCheckService(logger::SugaredLogger logger,
                             std::vector<std::shared_ptr<MonitoredService>> components);

  // Runs every component's Check, each on its own thread, and waits for all of them.
  HCResponse Evaluate() const;
  // Evaluate, then writes the answer; returns the router's error from writing it.
  errors::Error CheckReady(router::Context& c) const;

 private:
  std::vector<std::shared_ptr<MonitoredService>> components_;
  logger::SugaredLogger logger_;
};

// Logs at Warn "No components provided to ExtendedHealthCheckService" when there are none.
std::shared_ptr<ExtendedHealthCheckService> NewExtendedHealthCheckService(
    logger::SugaredLogger logger, std::vector<std::shared_ptr<MonitoredService>> components);

}  // namespace rc::healthcheck
