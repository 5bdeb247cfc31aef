// A small client of the Consul agent's HTTP API (libcurl, nlohmann-json).
//
// Only the operations this service needs: catalogue and health queries of a service, the list of
// data centres, catalogue deregistration, agent service registration and the agent's own
// description. Every request carries the ACL token as "X-Consul-Token" when one is set, has a
// connect and a total time limit, ignores proxy settings of the environment and follows no
// redirects.
//
// Errors (never exceptions) keep the forms of Consul's own client:
//   transport failure:  Get "http://127.0.0.1:8500/v1/agent/self": <libcurl's description>
//   answer not 200:     Unexpected response code: 500 (<answer body, shortened>)
//   unreadable answer:  decode answer of Get "<url>": <what was wrong>
//   oversized answer:   Get "<url>": answer larger than 4194304 bytes
// Answers are parsed only when nested at most 64 levels deep and holding at most 262144 values
// ("decode answer of Get "<url>": nesting deeper than 64 levels", "...: more than 262144
// values"), so a hostile answer costs bounded memory and time.
//
// A Client and its endpoint groups are cheap to copy and safe for concurrent use; connections
// are kept and reused between requests.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/libs/consulapi/types.h"
#include "platform/libs/errors/errors.h"

namespace rc::consulapi {

struct Config {
  // "host:port", optionally preceded by "http://" or "https://"; empty means "127.0.0.1:8500".
  std::string Address;
  // ACL token; sent with every request when not empty.
  std::string Token;
  // Do not verify the agent's certificate (HTTPS only).
  bool InsecureSkipVerify = false;
  // PEM bundle of the authorities trusted for the agent's certificate; empty = the system's store.
  std::string CAFile;
  std::chrono::milliseconds ConnectTimeout{5000};
  // Limit of a whole request, answer included.
  std::chrono::milliseconds RequestTimeout{10000};
};

// Query parameters beyond the path; empty fields are not sent.
struct QueryOptions {
  std::string Datacenter;  // "dc"
  std::string Filter;      // "filter", a Consul filter expression
};

struct ServiceRegisterOpts {
  bool ReplaceExistingChecks = false;  // "replace-existing-checks=true"
};

class Transport;  // the HTTP layer shared by a client and its endpoint groups

// /v1/catalog/...
class Catalog {
 public:
  explicit Catalog(std::shared_ptr<const Transport> t) : t_(std::move(t)) {}
  // GET /v1/catalog/datacenters.
  errors::Result<std::vector<std::string>> Datacenters() const;
  // GET /v1/catalog/service/{service}; tag empty = any tag; options may be null.
  errors::Result<std::vector<CatalogService>> Service(const std::string& service,
                                                      const std::string& tag,
                                                      const QueryOptions* options) const;
  // PUT /v1/catalog/deregister.
  errors::Error Deregister(const CatalogDeregistration& dereg) const;

 private:
  std::shared_ptr<const Transport> t_;
};

// /v1/health/...
class Health {
 public:
  explicit Health(std::shared_ptr<const Transport> t) : t_(std::move(t)) {}
  // GET /v1/health/service/{service}; tag empty = any tag; passingOnly adds "passing";
  // options may be null.
  errors::Result<std::vector<ServiceEntry>> Service(const std::string& service,
                                                    const std::string& tag, bool passingOnly,
                                                    const QueryOptions* options) const;

 private:
  std::shared_ptr<const Transport> t_;
};

// /v1/agent/...
class Agent {
 public:
  explicit Agent(std::shared_ptr<const Transport> t) : t_(std::move(t)) {}
  // GET /v1/agent/self; the answer must be a JSON object and is returned as it is.
  errors::Result<nlohmann::json> Self() const;
  // PUT /v1/agent/service/register.
  errors::Error ServiceRegisterOpts(const AgentServiceRegistration& reg,
                                    const consulapi::ServiceRegisterOpts& opts) const;

 private:
  std::shared_ptr<const Transport> t_;
};

class Client {
 public:
  // Checks the configuration; does not contact the agent. Errors: an address with a scheme
  // other than http/https or with characters that do not belong in "host:port", a token with
  // control characters, non-positive time limits, a libcurl that cannot be initialised.
  static errors::Result<Client> New(const Config& config);

  consulapi::Catalog catalog() const { return consulapi::Catalog(t_); }
  consulapi::Health health() const { return consulapi::Health(t_); }
  consulapi::Agent agent() const { return consulapi::Agent(t_); }
  // "http://host:port" as the requests use it.
  const std::string& base_url() const;

 private:
  explicit Client(std::shared_ptr<const Transport> t) : t_(std::move(t)) {}
  std::shared_ptr<const Transport> t_;
};

}  // namespace rc::consulapi
