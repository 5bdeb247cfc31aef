#include "testing/consul_standin/agent.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>

#include "testing/consul_standin/duration.h"
#include "testing/consul_standin/filter.h"

namespace standin {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr milliseconds kMinInterval{1000};  // Consul raises shorter check intervals to 1s
constexpr milliseconds kDefaultTimeout{10000};

Answer Error(int status, std::string text) {
  Answer a;
  a.status = status;
  a.body = std::move(text);
  a.content_type = "text/plain; charset=utf-8";
  return a;
}

Answer Json(const json& j) {
  Answer a;
  a.body = j.dump(-1, ' ', false, json::error_handler_t::replace);
  return a;
}

// Lenient field access with strict types, as Go's decoder: missing/null = empty.
struct Reader {
  std::string error;

  std::string Str(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return "";
    if (!it->is_string()) {
      Fail(key, "string");
      return "";
    }
    return it->get<std::string>();
  }
  int64_t Int(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) {
      Fail(key, "int");
      return 0;
    }
    return it->get<int64_t>();
  }
  bool Bool(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return false;
    if (!it->is_boolean()) {
      Fail(key, "bool");
      return false;
    }
    return it->get<bool>();
  }
  std::vector<std::string> List(const json& o, const char* key) {
    std::vector<std::string> out;
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return out;
    if (!it->is_array()) {
      Fail(key, "[]string");
      return out;
    }
    for (const auto& v : *it) {
      if (!v.is_string()) {
        Fail(key, "[]string");
        return {};
      }
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  std::map<std::string, std::string> Map(const json& o, const char* key) {
    std::map<std::string, std::string> out;
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return out;
    if (!it->is_object()) {
      Fail(key, "map[string]string");
      return out;
    }
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) {
        Fail(key, "map[string]string");
        return {};
      }
      out[k] = v.get<std::string>();
    }
    return out;
  }
  const json* Obj(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    if (!it->is_object()) {
      Fail(key, "object");
      return nullptr;
    }
    return &*it;
  }
  void Fail(const char* key, const char* want) {
    if (error.empty()) {
      error = std::string("Request decode failed: field ") + key + ": cannot decode into " + want;
    }
  }
};

bool ParseBody(const std::string& body, json& out, Answer& err) {
  out = json::parse(body, nullptr, false);
  if (out.is_discarded() || !out.is_object()) {
    err = Error(400, "Request decode failed: body is not a JSON object");
    return false;
  }
  return true;
}

json CatalogSchema() {
  json map = {{"*", ""}};
  return {{"ID", ""},
          {"Node", ""},
          {"Address", ""},
          {"Datacenter", ""},
          {"TaggedAddresses", map},
          {"NodeMeta", map},
          {"ServiceKind", ""},
          {"ServiceID", ""},
          {"ServiceName", ""},
          {"ServiceTags", json::array({""})},
          {"ServiceAddress", ""},
          {"ServiceMeta", map},
          {"ServicePort", 0},
          {"ServiceEnableTagOverride", false}};
}

json HealthSchema() {
  json map = {{"*", ""}};
  json check = {{"Node", ""},      {"CheckID", ""},     {"Name", ""},
                {"Status", ""},    {"Notes", ""},       {"Output", ""},
                {"ServiceID", ""}, {"ServiceName", ""}, {"ServiceTags", json::array({""})},
                {"Type", ""}};
  return {{"Node",
           {{"ID", ""},
            {"Node", ""},
            {"Address", ""},
            {"Datacenter", ""},
            {"TaggedAddresses", map},
            {"Meta", map}}},
          {"Service",
           {{"ID", ""},
            {"Service", ""},
            {"Tags", json::array({""})},
            {"Address", ""},
            {"Meta", map},
            {"Port", 0},
            {"EnableTagOverride", false}}},
          {"Checks", json::array({check})}};
}

bool ValidStatus(const std::string& s) {
  return s == "passing" || s == "warning" || s == "critical";
}

size_t Collect(char* data, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * nmemb;
  if (body->size() < 4096) body->append(data, std::min(n, 4096 - body->size()));
  return n;
}

// One run of an HTTP check, judged as Consul does: 2xx passing, 429 warning, else critical.
std::pair<std::string, std::string> HttpCheck(const std::string& url, milliseconds timeout,
                                              bool skip_verify) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return {"critical", "cannot create a libcurl handle"};
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: text/plain, text/*, */*");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Consul Health Check");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) {
    return {"critical", "Get \"" + url + "\": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc))};
  }
  std::string output = "HTTP GET " + url + ": " + std::to_string(code) + " Output: " + body;
  if (code >= 200 && code < 300) return {"passing", output};
  if (code == 429) return {"warning", output};
  return {"critical", output};
}

}  // namespace

Agent::Agent(Options options) : options_(std::move(options)) {
  dc_order_.push_back(options_.datacenter);
  for (const auto& dc : options_.datacenters) {
    if (std::find(dc_order_.begin(), dc_order_.end(), dc) == dc_order_.end())
      dc_order_.push_back(dc);
  }
  for (const auto& dc : dc_order_) dcs_[dc].reachable = options_.unreachable.count(dc) == 0;
  NodeRec self;
  self.ID = "6f1c2a9e-0000-4000-8000-00000000c0de";
  self.Node = options_.node;
  self.Address = "127.0.0.1";
  Check serf;
  serf.CheckID = "serfHealth";
  serf.Name = "Serf Health Status";
  serf.Status = "passing";
  serf.Output = "Agent alive and reachable";
  serf.Type = "serf";
  self.checks[serf.CheckID] = serf;
  dcs_[options_.datacenter].nodes[self.Node] = std::move(self);
}

Agent::~Agent() { Stop(); }

void Agent::Start() {
  reaper_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(reaper_mu_);
    while (!reaper_cv_.wait_for(lock, milliseconds(100), [this] { return reaper_stop_; })) {
      lock.unlock();
      Reap();
      JoinStopped();
      lock.lock();
    }
  });
}

void Agent::Stop() {
  {
    std::lock_guard<std::mutex> lock(reaper_mu_);
    reaper_stop_ = true;
  }
  reaper_cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [name, dc] : dcs_) {
      for (auto& [nn, node] : dc.nodes) {
        for (auto& [id, c] : node.checks) {
          if (c.runner) StopRunnerLocked(c.runner);
          c.runner.reset();
        }
      }
    }
  }
  JoinStopped();
}

void Agent::StopRunnerLocked(const std::shared_ptr<Runner>& r) {
  {
    std::lock_guard<std::mutex> lock(r->mu);
    r->stop = true;
  }
  r->cv.notify_all();
  stopped_.push_back(r);
}

void Agent::JoinStopped() {
  std::vector<std::shared_ptr<Runner>> runners;
  {
    std::lock_guard<std::mutex> lock(mu_);
    runners.swap(stopped_);
  }
  for (auto& r : runners) {
    if (r->thread.joinable()) r->thread.join();
  }
}

void Agent::SetStatus(Check& c, const std::string& status) {
  c.Status = status;
  if (status == "critical") {
    if (!c.critical) {
      c.critical = true;
      c.critical_since = std::chrono::steady_clock::now();
    }
  } else {
    c.critical = false;
  }
}

void Agent::RunProbe(std::shared_ptr<Runner> r, const Probe& p) {
  // First run after a random part of the interval, as Consul staggers its checks.
  static thread_local std::mt19937 rng{std::random_device{}()};
  milliseconds wait(std::uniform_int_distribution<int64_t>(0, p.interval.count() / 2)(rng));
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(r->mu);
      if (r->cv.wait_for(lock, wait, [&] { return r->stop; })) return;
    }
    auto [status, output] = HttpCheck(p.url, p.timeout, p.skip_verify);
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto dc = dcs_.find(p.dc);
      if (dc == dcs_.end()) return;
      auto node = dc->second.nodes.find(p.node);
      if (node == dc->second.nodes.end()) return;
      auto check = node->second.checks.find(p.check_id);
      if (check == node->second.checks.end() || check->second.runner != r) return;
      SetStatus(check->second, status);
      check->second.Output = output;
    }
    wait = p.interval;
  }
}

void Agent::Reap() {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = std::chrono::steady_clock::now();
  for (auto& [dcname, dc] : dcs_) {
    for (auto& [nodename, node] : dc.nodes) {
      std::vector<std::string> doomed;
      for (auto& [id, c] : node.checks) {
        if (c.ServiceID.empty() || c.DeregisterAfter.count() <= 0 || !c.critical) continue;
        if (now - c.critical_since >= c.DeregisterAfter) doomed.push_back(c.ServiceID);
      }
      for (const auto& sid : doomed) {
        if (node.services.count(sid) == 0) continue;
        std::fprintf(stderr, "consul-standin: removing service %s: check critical too long\n",
                     sid.c_str());
        RemoveServiceLocked(node, sid);
      }
    }
  }
}

void Agent::RemoveCheckLocked(NodeRec& node, const std::string& check_id) {
  auto it = node.checks.find(check_id);
  if (it == node.checks.end()) return;
  if (it->second.runner) StopRunnerLocked(it->second.runner);
  node.checks.erase(it);
}

void Agent::RemoveServiceLocked(NodeRec& node, const std::string& service_id) {
  node.services.erase(service_id);
  std::vector<std::string> ids;
  for (const auto& [id, c] : node.checks) {
    if (c.ServiceID == service_id) ids.push_back(id);
  }
  for (const auto& id : ids) RemoveCheckLocked(node, id);
  ++index_;
}

Agent::Dc* Agent::FindDc(const std::string& name, Answer& err) {
  auto it = dcs_.find(name.empty() ? options_.datacenter : name);
  if (it == dcs_.end() || !it->second.reachable) {
    err = Error(500, "No path to datacenter");
    return nullptr;
  }
  return &it->second;
}

json Agent::CatalogEntry(const std::string& dc, const NodeRec& n, const Svc& s) const {
  return {{"ID", n.ID},
          {"Node", n.Node},
          {"Address", n.Address},
          {"Datacenter", dc},
          {"TaggedAddresses", {{"lan", n.Address}, {"wan", n.Address}}},
          {"NodeMeta", n.Meta},
          {"ServiceKind", ""},
          {"ServiceID", s.ID},
          {"ServiceName", s.Service},
          {"ServiceTags", s.Tags},
          {"ServiceAddress", s.Address},
          {"ServiceWeights", {{"Passing", 1}, {"Warning", 1}}},
          {"ServiceMeta", s.Meta},
          {"ServicePort", s.Port},
          {"ServiceEnableTagOverride", false},
          {"CreateIndex", index_},
          {"ModifyIndex", index_}};
}

json Agent::HealthEntry(const std::string& dc, const NodeRec& n, const Svc& s) const {
  json checks = json::array();
  for (const auto& [id, c] : n.checks) {
    if (!c.ServiceID.empty() && c.ServiceID != s.ID) continue;
    checks.push_back(
        {{"Node", n.Node},
         {"CheckID", c.CheckID},
         {"Name", c.Name},
         {"Status", c.Status},
         {"Notes", c.Notes},
         {"Output", c.Output},
         {"ServiceID", c.ServiceID},
         {"ServiceName", c.ServiceName},
         {"ServiceTags", c.ServiceID.empty() ? std::vector<std::string>{} : s.Tags},
         {"Type", c.Type},
         {"Interval", c.Interval.count() ? std::to_string(c.Interval.count()) + "ms" : ""},
         {"Timeout", c.Timeout.count() ? std::to_string(c.Timeout.count()) + "ms" : ""},
         {"CreateIndex", index_},
         {"ModifyIndex", index_}});
  }
  return {{"Node",
           {{"ID", n.ID},
            {"Node", n.Node},
            {"Address", n.Address},
            {"Datacenter", dc},
            {"TaggedAddresses", {{"lan", n.Address}, {"wan", n.Address}}},
            {"Meta", n.Meta}}},
          {"Service",
           {{"ID", s.ID},
            {"Service", s.Service},
            {"Tags", s.Tags},
            {"Address", s.Address},
            {"Meta", s.Meta},
            {"Port", s.Port},
            {"Weights", {{"Passing", 1}, {"Warning", 1}}},
            {"EnableTagOverride", false}}},
          {"Checks", checks}};
}

Answer Agent::Datacenters() {
  std::lock_guard<std::mutex> lock(mu_);
  return Json(dc_order_);
}

Answer Agent::ServiceQuery(const std::string& name, const std::string& dc_name,
                           const std::string& tag, const std::string& filter_text,
                           const json& schema, bool anonymous, const EntryMaker& make_entry) {
  std::unique_ptr<Filter> filter;
  if (!filter_text.empty()) {
    std::string err;
    filter = Filter::Parse(filter_text, schema, err);
    if (!filter) return Error(400, err);
  }
  std::lock_guard<std::mutex> lock(mu_);
  Answer err;
  Dc* dc = FindDc(dc_name, err);
  if (dc == nullptr) return err;
  json out = json::array();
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
  if (anonymous) {
    Answer a = Json(json::array());
    a.filtered_by_acls = !out.empty();
    return a;
  }
  return Json(out);
}

Answer Agent::CatalogService(const std::string& name, const std::string& dc_name,
                             const std::string& tag, const std::string& filter_text,
                             bool anonymous) {
  return ServiceQuery(name, dc_name, tag, filter_text, CatalogSchema(), anonymous,
                      [this](const std::string& dcn, const NodeRec& node, const Svc& svc) {
                        return std::optional<json>(CatalogEntry(dcn, node, svc));
                      });
}

Answer Agent::HealthService(const std::string& name, const std::string& dc_name,
                            const std::string& tag, const std::string& filter_text, bool passing,
                            bool anonymous) {
  return ServiceQuery(name, dc_name, tag, filter_text, HealthSchema(), anonymous,
                      [this, passing](const std::string& dcn, const NodeRec& node,
                                      const Svc& svc) -> std::optional<json> {
                        json entry = HealthEntry(dcn, node, svc);
                        if (passing) {
                          for (const auto& c : entry["Checks"]) {
                            if (c["Status"] != "passing") return std::nullopt;
                          }
                        }
                        return entry;
                      });
}

Answer Agent::CatalogRegister(const std::string& body) {
  json j;
  Answer err;
  if (!ParseBody(body, j, err)) return err;
  Reader r;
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
    if (v.ID.empty()) v.ID = v.Service;
    v.Address = r.Str(*s, "Address");
    v.Port = r.Int(*s, "Port");
    v.Tags = r.List(*s, "Tags");
    v.Meta = r.Map(*s, "Meta");
    svc = v;
  }
  std::vector<Check> checks;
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
      if (c.is_object()) read_check(c);
    }
  }
  if (!r.error.empty()) return Error(400, r.error);
  if (node.Node.empty()) return Error(400, "Must provide node");
  if (node.Address.empty()) return Error(400, "Must provide address");
  if (svc && svc->Service.empty()) return Error(400, "Must provide service name");
  for (const auto& c : checks) {
    if (c.CheckID.empty()) return Error(400, "Must provide check ID or name");
    if (!ValidStatus(c.Status)) return Error(400, "Invalid check status: \"" + c.Status + "\"");
  }

  std::lock_guard<std::mutex> lock(mu_);
  Dc* dc = FindDc(dc_name, err);
  if (dc == nullptr) return err;
  NodeRec& n = dc->nodes[node.Node];
  n.Node = node.Node;
  n.ID = node.ID.empty() ? n.ID : node.ID;
  n.Address = node.Address;
  n.Meta = node.Meta;
  if (svc) n.services[svc->ID] = *svc;
  for (auto& c : checks) {
    if (!c.ServiceID.empty()) {
      auto it = n.services.find(c.ServiceID);
      if (it == n.services.end())
        return Error(500, "Unknown service ID \"" + c.ServiceID + "\" for check");
      c.ServiceName = it->second.Service;
    }
    RemoveCheckLocked(n, c.CheckID);
    SetStatus(c, c.Status);
    n.checks[c.CheckID] = c;
  }
  ++index_;
  return Json(true);
}

Answer Agent::CatalogDeregister(const std::string& body) {
  json j;
  Answer err;
  if (!ParseBody(body, j, err)) return err;
  Reader r;
  std::string dc_name = r.Str(j, "Datacenter");
  std::string node_name = r.Str(j, "Node");
  std::string service_id = r.Str(j, "ServiceID");
  std::string check_id = r.Str(j, "CheckID");
  if (!r.error.empty()) return Error(400, r.error);
  if (node_name.empty()) return Error(400, "Must provide node");

  std::lock_guard<std::mutex> lock(mu_);
  Dc* dc = FindDc(dc_name, err);
  if (dc == nullptr) return err;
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
      std::vector<std::string> ids;
      ids.reserve(n.checks.size());
      for (const auto& [id, c] : n.checks) ids.push_back(id);
      for (const auto& id : ids) RemoveCheckLocked(n, id);
      dc->nodes.erase(it);
    }
  }
  ++index_;
  return Json(true);
}

Answer Agent::AgentServiceRegister(const std::string& body) {
  json j;
  Answer err;
  if (!ParseBody(body, j, err)) return err;
  {
    std::lock_guard<std::mutex> lock(mu_);
    registrations_.push_back(j);
  }
  Reader r;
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
    for (const auto& c : *it) defs.push_back(c);
  }
  if (!r.error.empty()) return Error(400, r.error);
  if (svc.Service.empty()) return Error(400, "Missing service name");

  std::vector<Check> checks;
  for (size_t i = 0; i < defs.size(); ++i) {
    const json& d = defs[i];
    if (!d.is_object()) return Error(400, "Request decode failed: check is not an object");
    Check c;
    c.Name = r.Str(d, "Name");
    c.CheckID = r.Str(d, "CheckID");
    c.HTTP = r.Str(d, "HTTP");
    std::string interval = r.Str(d, "Interval");
    std::string timeout = r.Str(d, "Timeout");
    std::string dereg = r.Str(d, "DeregisterCriticalServiceAfter");
    c.Status = r.Str(d, "Status");
    c.TLSSkipVerify = r.Bool(d, "TLSSkipVerify");
    if (!r.error.empty()) return Error(400, r.error);
    if (c.HTTP.empty()) return Error(400, "Invalid check: only HTTP checks are supported here");
    auto iv = ParseDuration(interval);
    auto to = ParseDuration(timeout);
    auto da = ParseDuration(dereg);
    if (!iv || !to || !da) {
      return Error(400, "Request decode failed: time: invalid duration");
    }
    if (iv->count() <= 0) {
      return Error(
          400, "Invalid check: Interval must be > 0 for Script, HTTP, H2PING, TCP or UDP checks");
    }
    c.Interval = std::max(*iv, kMinInterval);
    c.Timeout = to->count() > 0 ? *to : kDefaultTimeout;
    c.DeregisterAfter = *da;
    if (c.Status.empty()) c.Status = "critical";
    if (!ValidStatus(c.Status)) return Error(400, "Invalid check status: \"" + c.Status + "\"");
    if (c.CheckID.empty()) {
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
  RemoveServiceLocked(n, svc.ID);
  n.services[svc.ID] = svc;
  for (auto& c : checks) {
    RemoveCheckLocked(n, c.CheckID);
    SetStatus(c, c.Status);
    c.runner = std::make_shared<Runner>();
    Probe p{options_.datacenter, options_.node, c.CheckID, c.HTTP,
            c.TLSSkipVerify,     c.Interval,    c.Timeout};
    c.runner->thread = std::thread(&Agent::RunProbe, this, c.runner, p);
    n.checks[c.CheckID] = c;
  }
  ++index_;
  Answer ok;
  ok.body = "";
  ok.content_type = "text/plain";
  return ok;
}

Answer Agent::AgentServiceDeregister(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  NodeRec& n = dcs_[options_.datacenter].nodes[options_.node];
  if (n.services.count(id) == 0) return Error(404, "Unknown service ID \"" + id + "\"");
  RemoveServiceLocked(n, id);
  Answer ok;
  ok.content_type = "text/plain";
  return ok;
}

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
  return Json(j);
}

void Agent::CountRequest(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  ++requests_[key];
}

json Agent::Stats() {
  std::lock_guard<std::mutex> lock(mu_);
  json services = json::array();
  for (const auto& [dcname, dc] : dcs_) {
    for (const auto& [nn, node] : dc.nodes) {
      for (const auto& [sid, svc] : node.services) {
        json checks = json::object();
        for (const auto& [cid, c] : node.checks) {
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
  auto it = dcs_.find(dc);
  if (it == dcs_.end()) return false;
  it->second.reachable = reachable;
  return true;
}

}  // namespace standin
