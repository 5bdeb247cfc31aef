// The agent's answers to the HTTP API (agent.h): data centres, the catalogue and health
// queries with their filters, registration and deregistration, the agent's own description and
// the counters tests read.
#include "testing/consul_standin/agent.h"

#include <algorithm>
#include <optional>

#include "testing/consul_standin/api_body.h"
#include "testing/consul_standin/duration.h"
#include "testing/consul_standin/filter.h"

namespace rc::standin {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// An Interval of "500ms" therefore runs as 1000 ms. A zero or missing interval never gets this
// far, because AgentServiceRegister rejects it before the raise.
constexpr milliseconds kMinInterval{1000};  // Consul raises shorter check intervals to 1s
// Stands in when a registered check gives no Timeout or one that is not above zero.
constexpr milliseconds kDefaultTimeout{10000};

}  // namespace

// The names go out in the order dc_order_ holds them, which is separate from the key order of
// dcs_.
Answer Agent::Datacenters() {
  std::lock_guard<std::mutex> lock(mu_);
  return JsonAnswer(dc_order_);
}

// Shared body of the catalogue and health queries. It walks every node of one data centre, keeps
// services by exact name and tag, lets make_entry turn each into JSON or skip it, and applies the
// filter last, because the filter reads the fields of the finished entry.
Answer Agent::ServiceQuery(const std::string& name, const std::string& dc_name,
                           const std::string& tag, const std::string& filter_text,
                           const json& schema, bool anonymous, const EntryMaker& make_entry) {
  // The filter is parsed before mu_ is taken, since it needs only the text and the schema. A bad
  // filter is therefore answered with 400 even when the data centre is unknown too.
  std::unique_ptr<Filter> filter;
  if (!filter_text.empty()) {
    std::string err;
    filter = Filter::Parse(filter_text, schema, err);
    if (!filter) return ErrorAnswer(400, err);
  }
  std::lock_guard<std::mutex> lock(mu_);
  Answer err;
  Dc* dc = FindDc(dc_name, err);
  if (dc == nullptr) return err;
  json out = json::array();
  // Entries carry a data centre name even when the request gave none; an empty dc_name is shown as
  // the agent's own.
  std::string dcn = dc_name.empty() ? options_.datacenter : dc_name;
  for (const auto& [nn, node] : dc->nodes) {
    for (const auto& [sid, svc] : node.services) {
      if (svc.Service != name) continue;
      if (!tag.empty() && std::find(svc.Tags.begin(), svc.Tags.end(), tag) == svc.Tags.end())
        continue;
      std::optional<json> entry = make_entry(dcn, node, svc);
      if (!entry) continue;
      if (filter && !filter->Matches(*entry)) continue;
      out.push_back(std::move(*entry));
    }
  }
  // An anonymous caller gets an empty list, but the full query has run first so that
  // filtered_by_acls can tell the two cases apart: true when two entries were withheld, false when
  // nothing matched anyway.
  if (anonymous) {
    Answer a = JsonAnswer(json::array());
    a.filtered_by_acls = !out.empty();
    return a;
  }
  return JsonAnswer(out);
}

Answer Agent::CatalogService(const std::string& name, const std::string& dc_name,
                             const std::string& tag, const std::string& filter_text,
                             bool anonymous) {
  // This maker never returns nullopt, so name, tag and filter alone decide which services are
  // listed.
  return ServiceQuery(name, dc_name, tag, filter_text, CatalogSchema(), anonymous,
                      [this](const std::string& dcn, const NodeRec& node, const Svc& svc) {
                        return std::optional<json>(CatalogEntry(dcn, node, svc));
                      });
}

Answer Agent::HealthService(const std::string& name, const std::string& dc_name,
                            const std::string& tag, const std::string& filter_text, bool passing,
                            bool anonymous) {
  // The lambda spells out its return type because it returns both nullopt and a json value, from
  // which no single type could be deduced.
  return ServiceQuery(name, dc_name, tag, filter_text, HealthSchema(), anonymous,
                      [this, passing](const std::string& dcn, const NodeRec& node,
                                      const Svc& svc) -> std::optional<json> {
                        json entry = HealthEntry(dcn, node, svc);
                        // One check that is not passing drops the whole entry: statuses passing
                        // and warning together give no result. An entry whose Checks list is empty
                        // is kept.
                        if (passing) {
                          for (const auto& c : entry["Checks"]) {
                            if (c["Status"] != "passing") return std::nullopt;
                          }
                        }
                        return entry;
                      });
}

// Reads and validates the whole request into local records first and takes mu_ only afterwards, so
// a request answered with 400 changes nothing in the catalogue.
Answer Agent::CatalogRegister(const std::string& body) {
  json j;
  Answer err;
  if (!ParseBody(body, j, err)) return err;
  // The reader keeps the first type error and returns empty values from then on where a field does
  // not fit, so all fields can be read in a row and r.error tested once at the end.
  FieldReader r;
  std::string dc_name = r.Str(j, "Datacenter");
  NodeRec node;
  node.ID = r.Str(j, "ID");
  node.Node = r.Str(j, "Node");
  node.Address = r.Str(j, "Address");
  node.Meta = r.Map(j, "NodeMeta");
  std::optional<Svc> svc;
  if (const json* s = r.Obj(j, "Service")) {
    Svc v;
    v.Service = r.Str(*s, "Service");
    v.ID = r.Str(*s, "ID");
    // A service without an ID is stored under its name, so registering the same name again on that
    // node replaces the record.
    if (v.ID.empty()) v.ID = v.Service;
    v.Address = r.Str(*s, "Address");
    v.Port = r.Int(*s, "Port");
    v.Tags = r.List(*s, "Tags");
    v.Meta = r.Map(*s, "Meta");
    svc = v;
  }
  std::vector<Check> checks;
  // Used for both the single Check and the Checks list, and fills the gaps alike: no status
  // becomes critical, no CheckID becomes the name. A check with neither is refused below.
  auto read_check = [&](const json& c) {
    Check k;
    k.CheckID = r.Str(c, "CheckID");
    k.Name = r.Str(c, "Name");
    k.Status = r.Str(c, "Status");
    if (k.Status.empty()) k.Status = "critical";
    k.ServiceID = r.Str(c, "ServiceID");
    k.Notes = r.Str(c, "Notes");
    k.Output = r.Str(c, "Output");
    if (k.CheckID.empty()) k.CheckID = k.Name;
    checks.push_back(k);
  };
  if (const json* c = r.Obj(j, "Check")) read_check(*c);
  if (auto it = j.find("Checks"); it != j.end() && it->is_array()) {
    for (const auto& c : *it) {
      // Elements that are not objects are passed over here, whereas AgentServiceRegister answers
      // 400 for them.
      if (c.is_object()) read_check(c);
    }
  }
  if (!r.error.empty()) return ErrorAnswer(400, r.error);
  if (node.Node.empty()) return ErrorAnswer(400, "Must provide node");
  if (node.Address.empty()) return ErrorAnswer(400, "Must provide address");
  if (svc && svc->Service.empty()) return ErrorAnswer(400, "Must provide service name");
  for (const auto& c : checks) {
    if (c.CheckID.empty()) return ErrorAnswer(400, "Must provide check ID or name");
    if (!ValidStatus(c.Status))
      return ErrorAnswer(400, "Invalid check status: \"" + c.Status + "\"");
  }

  std::lock_guard<std::mutex> lock(mu_);
  Dc* dc = FindDc(dc_name, err);
  if (dc == nullptr) return err;
  // The subscript creates the node on its first registration, which is why its name is filled in
  // on the next line.
  NodeRec& n = dc->nodes[node.Node];
  n.Node = node.Node;
  // A request without an ID keeps the one already known. Address and Meta have no such fallback
  // and are overwritten each time, so leaving out NodeMeta clears the node's metadata.
  n.ID = node.ID.empty() ? n.ID : node.ID;
  n.Address = node.Address;
  n.Meta = node.Meta;
  // Stored before the checks are handled, so that a check in the same request may refer to this
  // service by its ID.
  if (svc) n.services[svc->ID] = *svc;
  for (auto& c : checks) {
    if (!c.ServiceID.empty()) {
      auto it = n.services.find(c.ServiceID);
      if (it == n.services.end())
        return ErrorAnswer(500, "Unknown service ID \"" + c.ServiceID + "\" for check");
      c.ServiceName = it->second.Service;
    }
    // The check being replaced may have a running probe from AgentServiceRegister, so it goes
    // through the removal helper before the map slot is overwritten.
    RemoveCheckLocked(n, c.CheckID);
    SetStatus(c, c.Status);
    n.checks[c.CheckID] = c;
  }
  ++index_;
  return JsonAnswer(true);
}

// Removes one thing per request, picked by the most specific field: ServiceID first, then CheckID
// if there is no ServiceID, and the whole node if both are empty. Unknown nodes are answered with
// true as well.
Answer Agent::CatalogDeregister(const std::string& body) {
  json j;
  Answer err;
  if (!ParseBody(body, j, err)) return err;
  FieldReader r;
  std::string dc_name = r.Str(j, "Datacenter");
  std::string node_name = r.Str(j, "Node");
  std::string service_id = r.Str(j, "ServiceID");
  std::string check_id = r.Str(j, "CheckID");
  if (!r.error.empty()) return ErrorAnswer(400, r.error);
  if (node_name.empty()) return ErrorAnswer(400, "Must provide node");

  std::lock_guard<std::mutex> lock(mu_);
  Dc* dc = FindDc(dc_name, err);
  if (dc == nullptr) return err;
  // Logged before the node is looked up, so Stats also shows requests that named an unknown node.
  // Datacenter is kept as sent and may be empty. Requests refused above leave no record.
  deregistrations_.push_back({{"Node", node_name},
                              {"ServiceID", service_id},
                              {"CheckID", check_id},
                              {"Datacenter", dc_name}});
  auto it = dc->nodes.find(node_name);
  if (it != dc->nodes.end()) {
    NodeRec& n = it->second;
    if (!service_id.empty()) {
      RemoveServiceLocked(n, service_id);
    } else if (!check_id.empty()) {
      RemoveCheckLocked(n, check_id);
    } else if (n.Node != options_.node) {
      // The IDs are copied first because removing a check while looping over n.checks would
      // invalidate the loop's iterator.
      std::vector<std::string> ids;
      ids.reserve(n.checks.size());
      for (const auto& [id, c] : n.checks) ids.push_back(id);
      for (const auto& id : ids) RemoveCheckLocked(n, id);
      dc->nodes.erase(it);
    }
  }
  ++index_;
  return JsonAnswer(true);
}

// Registers a service with its HTTP checks on the agent's own node and starts one probe thread per
// check. All definitions are validated before any state other than the request log is touched.
Answer Agent::AgentServiceRegister(const std::string& body) {
  json j;
  Answer err;
  if (!ParseBody(body, j, err)) return err;
  {
    // The body is logged before validation, so tests also see registrations that are then refused.
    // The lock has its own scope because mu_ is a plain mutex and is taken again further down;
    // holding it until then would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    registrations_.push_back(j);
  }
  FieldReader r;
  Svc svc;
  svc.Service = r.Str(j, "Name");
  svc.ID = r.Str(j, "ID");
  if (svc.ID.empty()) svc.ID = svc.Service;
  svc.Address = r.Str(j, "Address");
  svc.Port = r.Int(j, "Port");
  svc.Tags = r.List(j, "Tags");
  svc.Meta = r.Map(j, "Meta");
  std::vector<json> defs;
  if (const json* c = r.Obj(j, "Check")) defs.push_back(*c);
  if (auto it = j.find("Checks"); it != j.end() && it->is_array()) {
    // Elements are collected whatever their type; the loop below refuses those that are not
    // objects.
    for (const auto& c : *it) defs.push_back(c);
  }
  if (!r.error.empty()) return ErrorAnswer(400, r.error);
  if (svc.Service.empty()) return ErrorAnswer(400, "Missing service name");

  std::vector<Check> checks;
  for (size_t i = 0; i < defs.size(); ++i) {
    const json& d = defs[i];
    if (!d.is_object()) return ErrorAnswer(400, "Request decode failed: check is not an object");
    Check c;
    c.Name = r.Str(d, "Name");
    c.CheckID = r.Str(d, "CheckID");
    c.HTTP = r.Str(d, "HTTP");
    std::string interval = r.Str(d, "Interval");
    std::string timeout = r.Str(d, "Timeout");
    std::string dereg = r.Str(d, "DeregisterCriticalServiceAfter");
    c.Status = r.Str(d, "Status");
    c.TLSSkipVerify = r.Bool(d, "TLSSkipVerify");
    if (!r.error.empty()) return ErrorAnswer(400, r.error);
    if (c.HTTP.empty())
      return ErrorAnswer(400, "Invalid check: only HTTP checks are supported here");
    // Missing durations parse as zero, not as an error, so each gets its own treatment: a zero
    // interval is refused, a zero timeout becomes 10 s, and a zero DeregisterAfter is stored as it
    // is.
    auto iv = ParseDuration(interval);
    auto to = ParseDuration(timeout);
    auto da = ParseDuration(dereg);
    if (!iv || !to || !da) {
      return ErrorAnswer(400, "Request decode failed: time: invalid duration");
    }
    if (iv->count() <= 0) {
      return ErrorAnswer(
          400, "Invalid check: Interval must be > 0 for Script, HTTP, H2PING, TCP or UDP checks");
    }
    c.Interval = std::max(*iv, kMinInterval);
    c.Timeout = to->count() > 0 ? *to : kDefaultTimeout;
    c.DeregisterAfter = *da;
    if (c.Status.empty()) c.Status = "critical";
    if (!ValidStatus(c.Status))
      return ErrorAnswer(400, "Invalid check status: \"" + c.Status + "\"");
    if (c.CheckID.empty()) {
      // The number is the definition's position, added only when there are several: service web
      // with one check gets service:web, with two it gets service:web:1 and service:web:2. Without
      // it, unnamed checks would share an ID and replace each other.
      c.CheckID = "service:" + svc.ID + (defs.size() > 1 ? ":" + std::to_string(i + 1) : "");
    }
    if (c.Name.empty()) c.Name = "Service '" + svc.Service + "' check";
    c.ServiceID = svc.ID;
    c.ServiceName = svc.Service;
    c.Type = "http";
    checks.push_back(std::move(c));
  }

  std::lock_guard<std::mutex> lock(mu_);
  NodeRec& n = dcs_[options_.datacenter].nodes[options_.node];
  // Must come before the new record is stored, because removal goes by ID and would otherwise hit
  // the new service.
  RemoveServiceLocked(n, svc.ID);
  n.services[svc.ID] = svc;
  for (auto& c : checks) {
    RemoveCheckLocked(n, c.CheckID);
    SetStatus(c, c.Status);
    // The thread and the stored check share this Runner. It has to be set before the check is
    // copied into n.checks, or the catalogue would hold a check with no link to its probe.
    c.runner = std::make_shared<Runner>();
    Probe p{options_.datacenter, options_.node, c.CheckID, c.HTTP,
            c.TLSSkipVerify,     c.Interval,    c.Timeout};
    // The thread gets its own copies of the runner pointer and of p, so it does not depend on this
    // loop's locals. It starts before the check is stored, but mu_ is held until the function
    // returns, so code that takes mu_ cannot find the check missing.
    c.runner->thread = std::thread(&Agent::RunProbe, this, c.runner, p);
    n.checks[c.CheckID] = c;
  }
  ++index_;
  Answer ok;
  ok.body = "";
  ok.content_type = "text/plain";
  return ok;
}

// Unlike CatalogDeregister, this works only on the agent's own node, answers 404 for an unknown ID
// and adds nothing to deregistrations_.
Answer Agent::AgentServiceDeregister(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  NodeRec& n = dcs_[options_.datacenter].nodes[options_.node];
  if (n.services.count(id) == 0) return ErrorAnswer(404, "Unknown service ID \"" + id + "\"");
  RemoveServiceLocked(n, id);
  Answer ok;
  ok.content_type = "text/plain";
  return ok;
}

// Takes no lock, because it reads only options_ and constants and none of the catalogue that mu_
// guards.
Answer Agent::Self() {
  json j = {
      {"Config",
       {{"Datacenter", options_.datacenter},
        {"NodeName", options_.node},
        {"NodeID", "6f1c2a9e-0000-4000-8000-00000000c0de"},
        {"Revision", "standin"},
        {"Server", true},
        {"Version", "1.15.4"}}},
      {"Member", {{"Name", options_.node}, {"Addr", "127.0.0.1"}, {"Port", 8301}, {"Status", 1}}},
      {"Meta", {{"consul-network-segment", ""}}}};
  return JsonAnswer(j);
}

// A key's count starts at zero on first use. Callers must not hold mu_, which is not recursive.
void Agent::CountRequest(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  ++requests_[key];
}

// Takes counters, logs and services under one lock, so they all describe the same moment.
json Agent::Stats() {
  std::lock_guard<std::mutex> lock(mu_);
  json services = json::array();
  for (const auto& [dcname, dc] : dcs_) {
    for (const auto& [nn, node] : dc.nodes) {
      for (const auto& [sid, svc] : node.services) {
        json checks = json::object();
        for (const auto& [cid, c] : node.checks) {
          // Checks are stored per node and tied to a service only by ServiceID, so a check of the
          // node itself appears under no service.
          if (c.ServiceID == sid) checks[cid] = {{"Status", c.Status}, {"Output", c.Output}};
        }
        services.push_back({{"Datacenter", dcname},
                            {"Node", nn},
                            {"ID", sid},
                            {"Service", svc.Service},
                            {"Checks", checks}});
      }
    }
  }
  return {{"requests", requests_},
          {"deregistrations", deregistrations_},
          {"registrations", registrations_},
          {"services", services}};
}

bool Agent::SetReachable(const std::string& dc, bool reachable) {
  std::lock_guard<std::mutex> lock(mu_);
  // Uses find and not the subscript, which would create a data centre for a mistyped name; such a
  // name returns false.
  auto it = dcs_.find(dc);
  if (it == dcs_.end()) return false;
  it->second.reachable = reachable;
  return true;
}

}  // namespace rc::standin
