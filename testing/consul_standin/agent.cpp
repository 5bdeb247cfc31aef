#include "testing/consul_standin/agent.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>

#include "testing/consul_standin/api_body.h"
#include "testing/consul_standin/http_check.h"

namespace rc::standin {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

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
    err = ErrorAnswer(500, "No path to datacenter");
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

}  // namespace rc::standin
