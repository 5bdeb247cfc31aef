// The service's Consul wrapper: one Consul API client plus the catalogue queries, the
// data-centre cache and the registration operations this service needs.
//
// Local mode asks the agent's own data centre; all-data-centre mode
// (AllowScrapeAllDataCenters) sends catalogue and health queries to every data centre the
// cached list names and merges the answers, skipping data centres that fail (Warn
// "Catalog.Service err: %s").
//
// Errors are values; texts of this package:
//   "consul catalog.Datacenters query err: <cause>"   (cause retrievable)
//   "all dcs has errors [<err> <err> ...]"
//   "health check not found for service <name>:<id>"
// Errors of the Consul client (transport, answers other than 200, unreadable answers) are passed
// on unchanged.
//
// A Consul record is safe for concurrent use: the only mutable state is the data-centre cache
// (list under a reader-writer lock, last-refresh time atomic) and the re-registration task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/libs/clock/clock.h"
#include "platform/libs/consulapi/client.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/locks/mutex.h"
#include "platform/libs/logger/logger.h"

namespace rc::consul {

struct Settings {
  std::string Address;     // agent HTTP API, "host:port", optionally "http(s)://" first
  std::string Token;       // ACL token, sent with every request when not empty
  std::string DataCenter;  // carried only; no operation reads it
  bool SkipTLSVerify = false;
  std::string CACert;  // PEM bundle trusted for the agent's HTTPS; empty = the system's store
  bool AllowScrapeAllDataCenters = false;
  std::chrono::seconds DatacenterListUpdateInterval{0};
  // The re-registration period is measured on it; null: the steady clock.
  std::shared_ptr<clock::Clock> Clock;
};

// One instance of a service, as registered or as found in the catalogue.
struct Service {
  std::string ID;
  std::string Name;
  int64_t Port = 0;
  std::string Address;
  std::string Node;  // from catalogue answers; not sent when registering
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Meta;
  std::string DataCenter;  // from catalogue answers; not sent when registering
};

// HK: health check. One HTTP (or TCP) health check; durations in Consul's notation ("5s").
struct HKSettings {
  std::string Name;
  std::string HTTP;
  std::string TCP;
  std::string Timeout;
  std::string Interval;
  std::string DeregisterAfter;
  bool SkipTLSVerify = false;
  std::string Status;  // initial status
};

// Input of registration.
struct ServiceSettings {
  consul::Service Service;
  HKSettings HealthCheck;
};

// One result of GetService: the instance plus the status of its own service check ("passing",
// "warning", "critical"), empty when the entry has no check "service:<ID>".
struct CatalogService : Service {
  std::string Health;
};

// Where the plain registration lines go: receives the message, adds the date prefix itself.
// The default is stdlog::Print (standard error).
using PlainLog = std::function<void(std::string_view message)>;

// Told the outcome of each registration pass (true when it succeeded); the service counts them
// in its metrics, which this library does not know.
using RegistrationPassObserver = std::function<void(bool ok)>;

class Consul {
 public:
  // Creates the record (empty data-centre list, never refreshed) and builds its client from the
  // settings: address, token and the certificate switch; nothing else is passed on. Does not
  // contact the agent. Fails when the client cannot be built from the settings.
  static errors::Result<std::shared_ptr<Consul>> Connect(Settings settings,
                                                         logger::SugaredLogger logger,
                                                         PlainLog plain_log = {});
  // Stops the re-registration task, if any.
  ~Consul();
  Consul(const Consul&) = delete;
  Consul& operator=(const Consul&) = delete;

  const Settings& Config() const { return config_; }
  const consulapi::Client& Client() const { return client_; }
  consulapi::Catalog Catalog() const { return client_.catalog(); }
  consulapi::Health Health() const { return client_.health(); }
  consulapi::Agent Agent() const { return client_.agent(); }

  // A copy of the cached data-centre list, refreshed first when it is older than
  // DatacenterListUpdateInterval (whole seconds; never refreshed counts as old). A failed
  // refresh returns its error and leaves the cache as it was.
  errors::Result<std::vector<std::string>> AvailableDataCenters();

  // The instances of service `name` (tag empty = any; options may be null, only their data
  // centre is set here) with the status of each one's service check. Costs one catalogue query
  // per data centre plus one health query per instance found.
  errors::Result<std::vector<CatalogService>> GetService(const std::string& name,
                                                         const std::string& tag,
                                                         const consulapi::QueryOptions* options);

  // The status of check "service:<id>" on the first health entry of `name` filtered by
  // Checks.ServiceID; empty when that entry has no such check.
  errors::Result<std::string> GetValidCheck(const std::string& name, const std::string& id);

  // Whether the catalogue holds an entry of `name` with service ID `id`.
  errors::Result<bool> IsExists(const std::string& name, const std::string& id);

  // Removes service `id` of node `node` from the catalogue.
  errors::Error DeregisterService(const std::string& node, const std::string& id);

  // Sends the agent service registration (replace-existing-checks=true).
  errors::Error RegisterService(const ServiceSettings& settings);

  // Runs one registration pass at once (registers unless already registered, deregisters other
  // IDs at the same address and port); on failure returns its error and starts nothing. With a
  // period above zero then starts the re-registration task: every period one more pass, a failed
  // pass printed as "error reregister service!! err=<text> ". A running task is replaced. Every
  // pass, the first one included, is reported to `on_pass` when given.
  errors::Error RegisterAndRemoveDuplicates(const ServiceSettings& settings,
                                            std::chrono::seconds period,
                                            RegistrationPassObserver on_pass = {});

  // Stops the re-registration task and waits for a pass in flight; no pass starts afterwards.
  // Safe to call more than once and when no task runs.
  void StopReRegistration();

 private:
  Consul(Settings settings, logger::SugaredLogger logger, PlainLog plain_log,
         consulapi::Client client);
  void setAvailableDataCenters(std::vector<std::string> list);
  errors::Error RegisterPass(const ServiceSettings& settings);
  void StopTaskLocked() REQUIRES(task_control_mu_);

  const Settings config_;
  const logger::SugaredLogger logger_;
  const PlainLog plain_log_;
  const consulapi::Client client_;

  std::atomic<int64_t> dataCentersListLastUpdateAt_{0};
  locks::SharedMutex availableDataCentersLock_;
  std::vector<std::string> availableDataCenters_ GUARDED_BY(availableDataCentersLock_);

  // The re-registration task. task_control_mu_ serialises starting and stopping it; task_mu_
  // guards the stop flag the task waits on.
  locks::Mutex task_control_mu_;
  locks::Mutex task_mu_ ACQUIRED_AFTER(task_control_mu_);
  std::condition_variable_any task_cv_;
  bool task_stop_ GUARDED_BY(task_mu_) = false;
  std::thread task_ GUARDED_BY(task_control_mu_);
};

}  // namespace rc::consul
