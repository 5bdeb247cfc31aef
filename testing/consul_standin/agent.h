// State and behaviour of the Consul agent stand-in: the catalogue of one or more data centres,
// the services registered through the agent with their HTTP checks (really run on their
// interval; a service whose check stays critical for DeregisterCriticalServiceAfter is removed),
// and the counters tests read.
//
// Differences from a real agent that tests may meet: no anti-entropy (a catalogue
// deregistration of an agent service removes it for good), no blocking queries, only HTTP
// checks can be registered through the agent, and DeregisterCriticalServiceAfter is honoured
// to within 100 ms instead of Consul's reaper period.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rc::standin {

struct Options {
  std::string datacenter = "dc1";        // the agent's own data centre
  std::vector<std::string> datacenters;  // further known data centres
  std::set<std::string> unreachable;     // known data centres that answer "No path to datacenter"
  std::string node = "consul-standin";   // the agent's node name
  std::string acl_token;                 // empty: ACLs off
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool filtered_by_acls = false;
};

class Agent {
 public:
  explicit Agent(Options options);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  void Start();  // the reaper
  void Stop();   // stops the reaper and every check runner

  const Options& options() const { return options_; }

  Answer Datacenters();
  Answer CatalogService(const std::string& name, const std::string& dc, const std::string& tag,
                        const std::string& filter, bool anonymous);
  Answer HealthService(const std::string& name, const std::string& dc, const std::string& tag,
                       const std::string& filter, bool passing, bool anonymous);
  Answer CatalogRegister(const std::string& body);
  Answer CatalogDeregister(const std::string& body);
  Answer AgentServiceRegister(const std::string& body);
  Answer AgentServiceDeregister(const std::string& id);
  Answer Self();

  // Test hooks.
  void CountRequest(const std::string& key);
  nlohmann::json Stats();
  bool SetReachable(const std::string& dc, bool reachable);

 private:
  struct Runner {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;
  };
  struct Check {
    std::string CheckID, Name, Status = "critical", Output, ServiceID, ServiceName, Notes, Type;
    std::string HTTP;
    bool TLSSkipVerify = false;
    std::chrono::milliseconds Interval{0}, Timeout{0}, DeregisterAfter{0};
    bool critical = false;
    std::chrono::steady_clock::time_point critical_since;
    std::shared_ptr<Runner> runner;
  };
  struct Svc {
    std::string ID, Service, Address;
    int64_t Port = 0;
    std::vector<std::string> Tags;
    std::map<std::string, std::string> Meta;
  };
  struct NodeRec {
    std::string ID, Node, Address;
    std::map<std::string, std::string> Meta;
    std::map<std::string, Svc> services;
    std::map<std::string, Check> checks;
  };
  struct Dc {
    bool reachable = true;
    std::map<std::string, NodeRec> nodes;
  };
  struct Probe {
    std::string dc, node, check_id, url;
    bool skip_verify = false;
    std::chrono::milliseconds interval{0}, timeout{0};
  };

  Dc* FindDc(const std::string& name, Answer& err);  // mu_ held
  void SetStatus(Check& c, const std::string& status);
  void RemoveServiceLocked(NodeRec& node, const std::string& service_id);
  void RemoveCheckLocked(NodeRec& node, const std::string& check_id);
  void StopRunnerLocked(const std::shared_ptr<Runner>& r);
  void JoinStopped();
  void RunProbe(std::shared_ptr<Runner> r, const Probe& p);
  void Reap();
  // One catalogue or health query: the service's entries in the data centre, by tag, made by
  // make_entry (nullopt drops the entry), then by filter; anonymous callers see an empty list.
  using EntryMaker = std::function<std::optional<nlohmann::json>(const std::string& dc,
                                                                 const NodeRec& n, const Svc& s)>;
  Answer ServiceQuery(const std::string& name, const std::string& dc, const std::string& tag,
                      const std::string& filter, const nlohmann::json& schema, bool anonymous,
                      const EntryMaker& make_entry);
  nlohmann::json CatalogEntry(const std::string& dc, const NodeRec& n, const Svc& s) const;
  nlohmann::json HealthEntry(const std::string& dc, const NodeRec& n, const Svc& s) const;

  const Options options_;
  std::mutex mu_;
  std::map<std::string, Dc> dcs_;
  std::vector<std::string> dc_order_;
  uint64_t index_ = 1;
  std::map<std::string, uint64_t> requests_;
  nlohmann::json deregistrations_ = nlohmann::json::array();
  nlohmann::json registrations_ = nlohmann::json::array();
  std::vector<std::shared_ptr<Runner>> stopped_;

  std::mutex reaper_mu_;
  std::condition_variable reaper_cv_;
  bool reaper_stop_ = false;
  std::thread reaper_;
};

}  // namespace rc::standin
