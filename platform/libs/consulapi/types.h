// Records of the Consul HTTP API that this client reads and writes.
//
// Field names follow Consul's JSON keys. Decoding is strict about types (a number where a string
// belongs is an error) and lenient about presence: a missing or null field reads as its empty
// value, as Consul's own clients do.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rc::consulapi {

using Tags = std::vector<std::string>;
using Meta = std::map<std::string, std::string>;

// One entry of GET /v1/catalog/service/{name}.
struct CatalogService {
  std::string ID;       // node ID
  std::string Node;     // node name
  std::string Address;  // node address
  std::string Datacenter;
  std::string ServiceID;
  std::string ServiceName;
  std::string ServiceAddress;
  Tags ServiceTags;
  Meta ServiceMeta;
  int64_t ServicePort = 0;
};

// The node part of a health entry.
struct HealthNode {
  std::string ID;
  std::string Node;
  std::string Address;
  std::string Datacenter;
};

// The service part of a health entry.
struct AgentService {
  std::string ID;
  std::string Service;
  std::string Address;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Meta;
  int64_t Port = 0;
};

// One check of a health entry.
struct HealthCheck {
  std::string Node;
  std::string CheckID;
  std::string Name;
  std::string Status;  // "passing", "warning", "critical", "maintenance"
  std::string Output;
  std::string ServiceID;
  std::string ServiceName;
};

// One entry of GET /v1/health/service/{name}.
struct ServiceEntry {
  HealthNode Node;
  AgentService Service;
  std::vector<HealthCheck> Checks;
};

// Body of PUT /v1/catalog/deregister. Empty fields are sent empty (Consul then uses the agent's
// data centre).
struct CatalogDeregistration {
  std::string Node;
  std::string Address;
  std::string Datacenter;
  std::string ServiceID;
  std::string CheckID;
};

// The check of an agent service registration. Durations in Consul's notation ("5s", "1m").
struct AgentServiceCheck {
  std::string Name;
  std::string HTTP;
  std::string TCP;  // sent only when not empty
  std::string Interval;
  std::string Timeout;
  std::string Status;  // initial status
  bool TLSSkipVerify = false;
  std::string DeregisterCriticalServiceAfter;
};

// Body of PUT /v1/agent/service/register.
struct AgentServiceRegistration {
  std::string ID;
  std::string Name;
  std::vector<std::string> Tags;
  int64_t Port = 0;
  std::string Address;
  std::map<std::string, std::string> Meta;
  std::optional<AgentServiceCheck> Check;
};

}  // namespace rc::consulapi
