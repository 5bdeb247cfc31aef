// Registration of the instance against the Consul agent stand-in (its own process), whose HTTP
// check really calls the test's /ping target.
#include "tools/pkg/consul/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <vector>

#include "platform/libs/clock/fake_clock.h"
#include "testing/consul_standin/standin_process.h"
#include "tools/pkg/consul/consul_for_test.h"

namespace rc::consul {
namespace {

using nlohmann::json;
using standin::StandinProcess;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testutil::CaptureSink;
using testutil::WaitFor;
using namespace std::chrono_literals;

constexpr char kNodeID[] = "5d0f7c1e-8a2b-4c3d-9e4f-0a1b2c3d4e5f";
constexpr char kGroup[] = "record-converter";
constexpr char kAgentNode[] = "consul-standin";

// The instance's /ping as the check sees it: 204 for this instance's ID only.
class PingTarget {
 public:
  explicit PingTarget(const std::string& host) {
    srv_.Get("/ping", [this](const httplib::Request& req, httplib::Response& res) {
      bool mine = req.get_param_value("service_node_id") == kNodeID;
      if (mine) ++calls_;
      res.status = mine ? 204 : 400;
    });
    port_ = srv_.bind_to_any_port(host);
    if (port_ <= 0) return;
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~PingTarget() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  int calls() const { return calls_; }

 private:
  httplib::Server srv_;
  std::atomic<int> calls_{0};
  int port_ = -1;
  std::thread thread_;
};

// The outcomes the registration reports, pass by pass.
class PassLog {
 public:
  void Add(bool ok) {
    std::lock_guard<std::mutex> lock(mu_);
    passes_.push_back(ok);
  }
  std::vector<bool> Passes() {
    std::lock_guard<std::mutex> lock(mu_);
    return passes_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> passes_;
};

InstanceSettings BaseConfig() {
  InstanceSettings cfg;
  cfg.ServiceGroup = kGroup;
  cfg.ServiceCheckProtocol = "http";
  cfg.ServiceCheckEndpoint = "/ping";
  cfg.ReRegisterTimeSec = 10;
  cfg.Address = "10.0.0.5";
  cfg.Port = 8080;
  cfg.ServiceNodeID = kNodeID;
  cfg.ServiceVersion = "1.4.2";
  cfg.Organization = "acme";
  return cfg;
}

TEST(RegistrationRecordTest, BuiltFromTheConfiguration) {
  InstanceSettings cfg = BaseConfig();
  cfg.InsecureSkipVerify = true;
  ServiceSettings r = NewInstanceRegistration(cfg, std::chrono::system_clock::now());
  EXPECT_EQ(r.Service.ID, kNodeID);
  EXPECT_EQ(r.Service.Name, kGroup);
  EXPECT_EQ(r.Service.Address, "10.0.0.5");
  EXPECT_EQ(r.Service.Port, 8080);
  EXPECT_THAT(r.Service.Tags, ElementsAre("version-1.4.2"));
  ASSERT_EQ(r.Service.Meta.size(), 3u);
  EXPECT_EQ(r.Service.Meta.at("version"), "1.4.2");
  EXPECT_EQ(r.Service.Meta.at("organization"), "acme");
  EXPECT_TRUE(std::regex_match(r.Service.Meta.at("deploy_at"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << r.Service.Meta.at("deploy_at");
  EXPECT_EQ(r.HealthCheck.Name, "record-converter check");
  EXPECT_EQ(r.HealthCheck.HTTP,
            std::string("http://10.0.0.5:8080/ping?service_node_id=") + kNodeID);
  EXPECT_EQ(r.HealthCheck.TCP, "");
  EXPECT_EQ(r.HealthCheck.Timeout, "1s");
  EXPECT_EQ(r.HealthCheck.Interval, "5s");
  EXPECT_EQ(r.HealthCheck.DeregisterAfter, "1m");
  EXPECT_TRUE(r.HealthCheck.SkipTLSVerify);
  EXPECT_EQ(r.HealthCheck.Status, "passing");

  cfg.ServiceVersion = "";
  cfg.Address = "fe80::1";
  cfg.ServiceCheckProtocol = "https";
  cfg.CACert = "/etc/consul/ca.pem";
  r = NewInstanceRegistration(cfg, std::chrono::system_clock::now());
  EXPECT_THAT(r.Service.Tags, ElementsAre("version-"));
  EXPECT_EQ(r.Service.Address, "fe80::1");
  EXPECT_EQ(r.HealthCheck.HTTP,
            std::string("https://[fe80::1]:8080/ping?service_node_id=") + kNodeID);

  Settings s = NewConnectionSettings(cfg);
  EXPECT_TRUE(s.SkipTLSVerify);
  EXPECT_EQ(s.CACert, "/etc/consul/ca.pem");
  EXPECT_FALSE(s.AllowScrapeAllDataCenters);
  EXPECT_EQ(s.DatacenterListUpdateInterval.count(), 0);
  EXPECT_EQ(s.DataCenter, "");
}

TEST(RegistrationRecordTest, UrlHostsAndLocalTimes) {
  EXPECT_EQ(URLHost("10.0.0.5"), "10.0.0.5");
  EXPECT_EQ(URLHost("::1"), "[::1]");
  EXPECT_EQ(URLHost("fe80::1%eth0"), "[fe80::1%25eth0]");
  EXPECT_EQ(URLHost("host.example"), "host.example");

  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  auto t = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14 22:13:20 UTC
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {{"UTC0", "2023-11-14T22:13:20Z"},
               {"XYZ-3", "2023-11-15T01:13:20+03:00"},
               {"ABC+5:30", "2023-11-14T16:43:20-05:30"}};
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(FormatRFC3339Local(t), c.want) << c.tz;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = StandinProcess::Start(standin_args_);
    ASSERT_TRUE(p.ok()) << p.error().text();
    standin_ = std::move(p).value();
    target_ = std::make_unique<PingTarget>("127.0.0.1");
    cfg_ = BaseConfig();
    cfg_.AgentHTTPADDR = standin_->address();
    cfg_.Address = "127.0.0.1";
    cfg_.Port = target_->port();
    cfg_.Clock = clock_;
  }

  errors::Result<std::shared_ptr<Consul>> Init() {
    return InitConsul(cfg_, testutil::NewTestLogger(sink_), plain_.Sink(),
                      [passes = passes_](bool ok) { passes->Add(ok); });
  }

  // A catalogue entry of the service group on its own node, with its service check.
  void Stale(const std::string& id, const std::string& address, int port, bool with_check = true) {
    json body = {
        {"Node", "node-" + id},
        {"Address", "10.9.9.9"},
        {"Service", {{"ID", id}, {"Service", kGroup}, {"Address", address}, {"Port", port}}}};
    if (with_check)
      body["Check"] = {{"CheckID", "service:" + id}, {"ServiceID", id}, {"Status", "passing"}};
    ASSERT_EQ(standin_->Call("PUT", "/v1/catalog/register", body.dump()), 200);
  }
  void Fault(const json& f) {
    ASSERT_EQ(standin_->Call("PUT", "/v1/internal-test/fault", f.dump()), 200);
  }
  void Drop(const std::string& node = kAgentNode) {
    json d = {{"Node", node}, {"ServiceID", kNodeID}};
    ASSERT_EQ(standin_->Call("PUT", "/v1/catalog/deregister", d.dump()), 200);
  }
  // Lets one re-registration period (1 s) pass once the task waits for it, and returns when the
  // pass has ended (the task waits for the next period).
  void Period() {
    ASSERT_TRUE(clock_->AwaitWaitsStarted(periods_ + 1));
    ++periods_;
    clock_->Advance(1s);
    ASSERT_TRUE(clock_->AwaitWaitsStarted(periods_ + 1));
  }
  int Registrations() { return static_cast<int>(standin_->Stats()["registrations"].size()); }
  int Queries() { return standin_->Requests(std::string("GET /v1/catalog/service/") + kGroup); }
  std::vector<std::string> CatalogueIDs() {
    std::string body;
    standin_->Call("GET", std::string("/v1/catalog/service/") + kGroup, "", "", &body);
    std::vector<std::string> ids;
    for (const auto& e : json::parse(body)) ids.push_back(e["ServiceID"]);
    return ids;
  }

  std::vector<std::string> standin_args_;
  std::unique_ptr<StandinProcess> standin_;
  std::unique_ptr<PingTarget> target_;
  InstanceSettings cfg_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  testutil::PlainLines plain_;
  std::shared_ptr<PassLog> passes_ = std::make_shared<PassLog>();
  std::shared_ptr<clock::FakeClock> clock_ = std::make_shared<clock::FakeClock>();
  int64_t periods_ = 0;  // periods Period ended
};

TEST_F(RegistrationTest, StartRemovesStaleEntryAtSameAddressAndPortAndRegisters) {
  const int port = target_->port();
  Stale("old-id", "127.0.0.1", port);
  Stale("other-port", "127.0.0.1", port + 1);
  Stale("other-addr", "10.1.1.1", port);

  auto c = Init();
  ASSERT_TRUE(c.ok()) << c.error().text();

  json d = standin_->Deregistrations();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["Node"], "node-old-id");
  EXPECT_EQ(d[0]["ServiceID"], "old-id");
  EXPECT_THAT(plain_.Lines(), ElementsAre("consul-service-instance deregistered id=old-id \n"));
  EXPECT_THAT(CatalogueIDs(), ElementsAre(kNodeID, "other-addr", "other-port"));
  EXPECT_THAT(passes_->Passes(), ElementsAre(true));

  json regs = standin_->Stats()["registrations"];
  ASSERT_EQ(regs.size(), 1u);
  json body = regs[0];
  std::string deploy_at = body["Meta"]["deploy_at"];
  EXPECT_EQ(
      body,
      json({{"ID", kNodeID},
            {"Name", kGroup},
            {"Tags", {"version-1.4.2"}},
            {"Port", port},
            {"Address", "127.0.0.1"},
            {"Meta", {{"version", "1.4.2"}, {"organization", "acme"}, {"deploy_at", deploy_at}}},
            {"Check",
             {{"Name", "record-converter check"},
              {"HTTP",
               "http://127.0.0.1:" + std::to_string(port) + "/ping?service_node_id=" + kNodeID},
              {"Interval", "5s"},
              {"Timeout", "1s"},
              {"Status", "passing"},
              {"TLSSkipVerify", false},
              {"DeregisterCriticalServiceAfter", "1m"}}}}));

  // The agent really calls the check URL, and the instance reads as passing.
  EXPECT_TRUE(WaitFor([&] { return target_->calls() > 0; }, 6s));
  auto mine = (*c)->GetService(kGroup, "", nullptr);
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine->front().ID, kNodeID);
  EXPECT_EQ(mine->front().Node, kAgentNode);
  EXPECT_EQ(mine->front().Health, "passing");
}

TEST_F(RegistrationTest, PeriodicPassesRegisterAgainOnlyWhenDropped) {
  cfg_.ReRegisterTimeSec = 1;
  auto c = Init();
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_EQ(Registrations(), 1);
  int queries = Queries();
  // Passes while registered send nothing.
  Period();
  Period();
  EXPECT_EQ(Queries(), queries + 2);
  EXPECT_EQ(Registrations(), 1);

  Drop();
  Period();
  EXPECT_EQ(Registrations(), 2);
  json regs = standin_->Stats()["registrations"];
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[1], regs[0]);  // same ID and same deploy_at
  EXPECT_THAT(CatalogueIDs(), ElementsAre(kNodeID));
  EXPECT_TRUE(plain_.Lines().empty());
}

TEST_F(RegistrationTest, FailedPeriodicPassIsPrintedAndRetried) {
  cfg_.ReRegisterTimeSec = 1;
  auto c = Init();
  ASSERT_TRUE(c.ok()) << c.error().text();
  Drop();
  Fault({{"path", "/v1/catalog/service/"}, {"status", 500}, {"body", "boom"}});
  const std::string line = "error reregister service!! err=Unexpected response code: 500 (boom) \n";
  Period();
  EXPECT_THAT(plain_.Lines(), ElementsAre(line));
  EXPECT_THAT(passes_->Passes(), ElementsAre(true, false));
  Fault(json::object());
  Period();
  EXPECT_EQ(Registrations(), 2);
  EXPECT_THAT(passes_->Passes(), ElementsAre(true, false, true));
}

TEST_F(RegistrationTest, NoTaskWithoutAPositivePeriod) {
  for (int period : {0, -3}) {
    cfg_.ReRegisterTimeSec = period;
    auto c = Init();
    ASSERT_TRUE(c.ok()) << c.error().text();
    Drop();
    int regs = Registrations();
    int queries = Queries();
    clock_->Advance(1h);
    // Stopping joins a task if there were one; a task waits for its first period first.
    (*c)->StopReRegistration();
    EXPECT_EQ(clock_->WaitsStarted(), 0) << period;
    EXPECT_EQ(Registrations(), regs) << period;
    EXPECT_EQ(Queries(), queries) << period;
  }
}

TEST_F(RegistrationTest, FailedDuplicateRemovalDoesNotFailThePass) {
  Stale("old-id", "127.0.0.1", target_->port());
  Fault({{"path", "/v1/catalog/deregister"}, {"status", 500}, {"body", "denied"}});
  auto c = Init();
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_THAT(plain_.Lines(), ElementsAre("consul-service-instance deregister failed id=old-id "
                                          "err=Unexpected response code: 500 (denied) \n"));
  EXPECT_THAT(CatalogueIDs(), ElementsAre(kNodeID, "old-id"));
}

TEST_F(RegistrationTest, FirstPassFailuresAreReturnedAndStartNoTask) {
  cfg_.ReRegisterTimeSec = 1;
  // Registration refused.
  Fault({{"path", "/v1/agent/service/register"}, {"status", 500}, {"body", "no leader"}});
  auto refused = Init();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Unexpected response code: 500 (no leader)");
  EXPECT_THAT(passes_->Passes(), ElementsAre(false));
  int queries = Queries();
  clock_->Advance(1h);
  // The record is gone with its task, if any (joined): no re-registration task ever waited.
  EXPECT_EQ(clock_->WaitsStarted(), 0);
  EXPECT_EQ(Queries(), queries);
  Fault(json::object());

  // An instance of the group without a health entry.
  Stale("no-check", "10.1.1.1", 1, false);
  auto missing = Init();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "health check not found for service record-converter:no-check");

  // Settings the client cannot use.
  cfg_.AgentHTTPADDR = "ftp://" + standin_->address();
  EXPECT_EQ(Init().error().text(), "unknown protocol scheme: ftp");

  // Agent not reachable.
  cfg_.AgentHTTPADDR = standin_->address();
  standin_->Stop();
  auto gone = Init();
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error().text(), StartsWith("Get \"http://" + standin_->address() +
                                              "/v1/catalog/service/record-converter\": "));
}

class AclRegistrationTest : public RegistrationTest {
 protected:
  AclRegistrationTest() { standin_args_ = {"--acl-token", "s3cr3t"}; }
};

TEST_F(AclRegistrationTest, TokenIsSentAndAWrongOneRefused) {
  cfg_.Token = "wrong";
  auto refused = Init();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Unexpected response code: 403 (ACL not found)");
  cfg_.Token = "s3cr3t";
  auto ok = Init();
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(Registrations(), 1);
}

TEST_F(RegistrationTest, ShutdownDeregistersOnceAndStopsTheTask) {
  cfg_.ReRegisterTimeSec = 1;
  auto c = Init();
  ASSERT_TRUE(c.ok()) << c.error().text();
  // Let a periodic pass be in flight (slow answers) when the shutdown starts.
  Fault({{"path", "/v1/catalog/service/"}, {"delay_ms", 400}});
  const int before = Queries();
  ASSERT_TRUE(clock_->AwaitWaitsStarted(1));
  clock_->Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return Queries() > before; }, 5s));
  DeregisterInstance(**c, cfg_, testutil::NewTestLogger(sink_));
  Fault(json::object());

  json d = standin_->Deregistrations();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["Node"], kAgentNode);
  EXPECT_EQ(d[0]["ServiceID"], kNodeID);
  EXPECT_THAT(sink_->Messages("info"),
              ElementsAre(std::string("deregister service ") + kNodeID + " complete"));
  EXPECT_TRUE(sink_->Messages("warn").empty());

  // The task is stopped (joined): no pass registers the instance again.
  EXPECT_EQ(clock_->Waiters(), 0u);
  int regs = Registrations();
  int queries = Queries();
  clock_->Advance(1h);
  EXPECT_EQ(Registrations(), regs);
  EXPECT_EQ(Queries(), queries);
  EXPECT_TRUE(CatalogueIDs().empty());
  EXPECT_EQ(standin_->Deregistrations().size(), 1u);
}

TEST_F(RegistrationTest, ShutdownStopsAtTheFirstSuccessfulDeregistration) {
  cfg_.ReRegisterTimeSec = 0;
  auto c = Init();
  ASSERT_TRUE(c.ok()) << c.error().text();
  // A second entry with the instance's ID on a node listed after the agent's.
  json twin = {
      {"Node", "zz-node"},
      {"Address", "10.9.9.9"},
      {"Service", {{"ID", kNodeID}, {"Service", kGroup}, {"Address", "10.2.2.2"}, {"Port", 1}}},
      {"Check",
       {{"CheckID", std::string("service:") + kNodeID},
        {"ServiceID", kNodeID},
        {"Status", "passing"}}}};
  ASSERT_EQ(standin_->Call("PUT", "/v1/catalog/register", twin.dump()), 200);
  DeregisterInstance(**c, cfg_, testutil::NewTestLogger(sink_));
  json d = standin_->Deregistrations();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["Node"], kAgentNode);
  EXPECT_THAT(CatalogueIDs(), ElementsAre(kNodeID));  // the twin on zz-node
}

TEST_F(RegistrationTest, ShutdownFailuresAreLoggedAndTolerated) {
  cfg_.ReRegisterTimeSec = 0;
  auto c = Init();
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto app_logger = testutil::NewTestLogger(sink_);

  Fault({{"path", "/v1/catalog/service/"}, {"status", 500}, {"body", "x"}});
  DeregisterInstance(**c, cfg_, app_logger);
  EXPECT_THAT(sink_->Messages("warn"),
              ElementsAre(std::string("error get service ") + kNodeID +
                          " instances, err=Unexpected response code: 500 (x)"));
  EXPECT_EQ(standin_->Deregistrations().size(), 0u);

  // Two entries with the ID; each deregistration fails, so both are tried.
  Stale("twin", "10.2.2.2", 1);
  json twin = {{"Node", "zz-node"},
               {"Address", "10.9.9.9"},
               {"Service", {{"ID", kNodeID}, {"Service", kGroup}, {"Port", 1}}},
               {"Check",
                {{"CheckID", std::string("service:") + kNodeID},
                 {"ServiceID", kNodeID},
                 {"Status", "passing"}}}};
  ASSERT_EQ(standin_->Call("PUT", "/v1/catalog/register", twin.dump()), 200);
  Fault({{"path", "/v1/catalog/deregister"}, {"status", 500}, {"body", "y"}});
  DeregisterInstance(**c, cfg_, app_logger);
  const std::string warn = std::string("error deregister service ") + kNodeID +
                           ", err=Unexpected response code: 500 (y)";
  auto warns = sink_->Messages("warn");
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[1], warn);
  EXPECT_EQ(warns[2], warn);
  EXPECT_TRUE(sink_->Messages("info").empty());
}

TEST_F(RegistrationTest, Ipv6AddressIsBracketedInTheCheckUrl) {
  PingTarget v6("::1");
  if (v6.port() <= 0) GTEST_SKIP() << "no IPv6 loopback";
  cfg_.Address = "::1";
  cfg_.Port = v6.port();
  auto c = Init();
  ASSERT_TRUE(c.ok()) << c.error().text();
  json body = standin_->Stats()["registrations"][0];
  EXPECT_EQ(body["Address"], "::1");
  EXPECT_EQ(body["Check"]["HTTP"],
            "http://[::1]:" + std::to_string(v6.port()) + "/ping?service_node_id=" + kNodeID);
  // The agent reaches the instance through that URL.
  EXPECT_TRUE(WaitFor([&] { return v6.calls() > 0; }, 6s));
}

}  // namespace
}  // namespace rc::consul
