// Registration of this instance in Consul: the building blocks of the application's
// initConsul and of its shutdown deregistration.
//
// The instance registers as one instance of CONSUL_SERVICE_GROUP with ID = ServiceNodeID, its
// interface address and HTTP port, tag "version-<version>", meta version/organization/deploy_at
// and an HTTP check on
//   <protocol>://<address>:<port><endpoint>?service_node_id=<node id>
// every 5s (limit 1s), starting "passing", removed by Consul after 1m critical. An IPv6 address
// is written in brackets in the check URL ("http://[fe80::1]:8080/ping?...") and plain in the
// service's Address.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/logger/logger.h"
#include "tools/pkg/consul/consul.h"

namespace consul {

// Connection settings: agent address, token, certificate switch from the Consul group; local
// data centre only; data-centre list interval 0.
Settings NewConnectionSettings(const config::Config& cfg);

// The instance's registration; "deploy_at" is `deploy_at` in local RFC 3339 form.
ServiceSettings NewInstanceRegistration(const config::Config& cfg,
                                        std::chrono::system_clock::time_point deploy_at);

// The address as a URL host: IPv6 in brackets (a zone's "%" escaped as "%25"), others as given.
std::string URLHost(std::string_view address);

// "2006-01-02T15:04:05+03:00" in local time ("Z" for UTC), whole seconds.
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);

// The work of initConsul: connects (child logger "ConsulService" of `app_logger`), builds the
// registration (deploy_at taken now) and runs RegisterAndRemoveDuplicates with period
// CONSUL_RE_REGISTER_TIME_SEC seconds. Returns the connected record, or the error of Connect
// or of the first pass. The caller logs Fatal on error and the Info record
// "consul-service-instance"="registered" on success.
errors::Result<std::shared_ptr<Consul>> InitConsul(const config::Config& cfg,
                                                   const logger::SugaredLogger& app_logger,
                                                   PlainLog plain_log = {});

// The shutdown deregistration: stops the re-registration task, then removes the catalogue entry
// whose ID is ServiceNodeID (through its node). Failures are logged through `app_logger`
// (Warn "error get service %v instances, err=%v", Warn "error deregister service %v, err=%v");
// success logs Info "deregister service %v complete". Never fails.
void DeregisterInstance(Consul& consul, const config::Config& cfg,
                        const logger::SugaredLogger& app_logger);

}  // namespace consul
