#include "tools/pkg/healthCheck/monitored_service.h"

namespace rc::healthcheck {

const errors::Error ErrComponentNotInitialized = errors::Error::New("component not initialized");

std::string_view StatusText(HCStatus status) {
  switch (status) {
    case HCStatus::kOK: return "OK";
    case HCStatus::kWarn: return "WARN";
    case HCStatus::kFail: return "FAIL";
  }
  return "FAIL";
}

}  // namespace rc::healthcheck
