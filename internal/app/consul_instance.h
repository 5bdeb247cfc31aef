// The Consul registration's view of the configuration: the registration library knows nothing
// of the service, so the application hands it these settings.
#pragma once

#include "config/config.h"
#include "tools/pkg/consul/registration.h"

namespace rc::app {

consul::InstanceSettings ConsulInstance(const config::Config& cfg);

}  // namespace rc::app
