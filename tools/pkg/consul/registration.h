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
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/libs/errors/errors.h"
#include "platform/libs/logger/logger.h"
#include "tools/pkg/consul/consul.h"

namespace rc::consul {

// What registration needs of the service's configuration. This library knows nothing of the
// service: the application fills it from its configuration record.
struct InstanceSettings {
  std::string ServiceNodeID;
  std::string ServiceVersion;
  std::string Organization;
  std::string Address;  // the interface's address
  int32_t Port = 0;     // the HTTP port
  // The Consul group.
  std::string AgentHTTPADDR;
  std::string Token;
  std::string ServiceGroup;
  std::string ServiceCheckProtocol;
  std::string ServiceCheckEndpoint;
  int32_t ReRegisterTimeSec = 0;
  bool InsecureSkipVerify = false;
  std::string CACert;
  // Passed on to Settings::Clock; null: the steady clock.
  std::shared_ptr<clock::Clock> Clock;
};

// Connection settings: agent address, token, certificate switch from the Consul group; local
// data centre only; data-centre list interval 0; the clock as given.
Settings NewConnectionSettings(const InstanceSettings& cfg);

// The instance's registration; "deploy_at" is `deploy_at` in local RFC 3339 form.
ServiceSettings NewInstanceRegistration(const InstanceSettings& cfg,
                                        std::chrono::system_clock::time_point deploy_at);

// The address as a URL host: IPv6 in brackets (a zone's "%" escaped as "%25"), others as given.
std::string URLHost(std::string_view address);

// "2006-01-02T15:04:05+03:00" in local time ("Z" for UTC), whole seconds.
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);

// The work of initConsul: connects (child logger "ConsulService" of `app_logger`), builds the
// registration (deploy_at taken now) and runs RegisterAndRemoveDuplicates with period
// CONSUL_RE_REGISTER_TIME_SEC seconds, each pass reported to `on_pass`. Returns the connected
// record, or the error of Connect or of the first pass. The caller logs Fatal on error and the
// Info record "consul-service-instance"="registered" on success.
errors::Result<std::shared_ptr<Consul>> InitConsul(const InstanceSettings& cfg,
                                                   const logger::SugaredLogger& app_logger,
                                                   PlainLog plain_log = {},
                                                   RegistrationPassObserver on_pass = {});

// The shutdown deregistration: stops the re-registration task, then removes the catalogue entry
// whose ID is ServiceNodeID (through its node). Failures are logged through `app_logger`
// (Warn "error get service %v instances, err=%v", Warn "error deregister service %v, err=%v");
// success logs Info "deregister service %v complete". Never fails.
void DeregisterInstance(Consul& consul, const InstanceSettings& cfg,
                        const logger::SugaredLogger& app_logger);

}  // namespace rc::consul
