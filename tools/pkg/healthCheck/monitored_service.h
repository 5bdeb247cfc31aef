// Readiness of the service: the outside systems it depends on, each a monitored component that
// checks itself, knows its name and how grave its failure is.
#pragma once

#include <string>
#include <string_view>

#include "platform/libs/errors/errors.h"

namespace rc::healthcheck {

// "Consul", "S3".
using ComponentName = std::string;

// Status words of the readiness answer. A component's error status is kWarn (its failure
// degrades readiness) or kFail (its failure makes the service unready).
enum class HCStatus { kOK, kWarn, kFail };
// "OK", "WARN", "FAIL".
std::string_view StatusText(HCStatus status);

// "component not initialized": returned by a component that has nothing to check (it holds no
// client). Recognised with errors::Is, also when wrapped.
extern const errors::Error ErrComponentNotInitialized;

// A monitored component. Implementations are safe for concurrent use.
class MonitoredService {
 public:
  virtual ~MonitoredService() = default;
  // The empty error when the component is healthy.
  virtual errors::Error Check() = 0;
  virtual HCStatus ErrorStatus() const = 0;
  virtual ComponentName Name() const = 0;
};

}  // namespace rc::healthcheck
