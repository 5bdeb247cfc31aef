// The stand-in as its own process, driven over HTTP the way Consul's API is documented.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/consul_standin/standin_process.h"

namespace rc::standin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::unique_ptr<StandinProcess> MustStart(std::vector<std::string> args = {}) {
  auto p = StandinProcess::Start(std::move(args));
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? std::move(p).value() : nullptr;
}

json Get(const StandinProcess& p, const std::string& path, int want = 200,
         const std::string& token = "") {
  std::string body;
  EXPECT_EQ(p.Call("GET", path, "", token, &body), want) << path << ": " << body;
  auto j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json(body) : j;
}

// A target for HTTP checks whose answer the test switches.
class PingTarget {
 public:
  PingTarget() {
    srv_.Get("/ping", [this](const httplib::Request&, httplib::Response& res) {
      ++calls_;
      res.status = status_.load();
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PingTarget() {
    srv_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  void set_status(int s) { status_ = s; }
  int calls() const { return calls_; }

 private:
  httplib::Server srv_;
  std::atomic<int> status_{204};
  std::atomic<int> calls_{0};
  int port_ = 0;
  std::thread thread_;
};

std::string CheckStatus(const StandinProcess& p, const std::string& id) {
  json h = Get(p, "/v1/health/service/web");
  for (const auto& e : h) {
    if (e["Service"]["ID"] != id) continue;
    for (const auto& c : e["Checks"]) {
      if (c["CheckID"] == "service:" + id) return c["Status"];
    }
  }
  return "";
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

TEST(StandinTest, HttpCheckRunsChangesStatusAndRemovesServiceAfterCriticalPeriod) {
  auto p = MustStart();
  ASSERT_NE(p, nullptr);
  PingTarget target;
  json reg = {{"ID", "web-1"},
              {"Name", "web"},
              {"Address", "127.0.0.1"},
              {"Port", target.port()},
              {"Check",
               {{"HTTP", "http://127.0.0.1:" + std::to_string(target.port()) + "/ping"},
                {"Interval", "1s"},
                {"Timeout", "1s"},
                {"Status", "critical"},
                {"DeregisterCriticalServiceAfter", "3s"}}}};
  ASSERT_EQ(p->Call("PUT", "/v1/agent/service/register?replace-existing-checks=true", reg.dump()),
            200);
  EXPECT_TRUE(WaitFor([&] { return CheckStatus(*p, "web-1") == "passing"; }, 3s));
  EXPECT_GE(target.calls(), 1);

  target.set_status(429);
  EXPECT_TRUE(WaitFor([&] { return CheckStatus(*p, "web-1") == "warning"; }, 3s));
  target.set_status(503);
  EXPECT_TRUE(WaitFor([&] { return CheckStatus(*p, "web-1") == "critical"; }, 3s));
  // Still there shortly after turning critical, gone after the critical period.
  EXPECT_EQ(Get(*p, "/v1/catalog/service/web").size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return Get(*p, "/v1/catalog/service/web").empty(); }, 6s));
  // The check stops running with the service.
  int calls = target.calls();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(target.calls(), calls);
}

TEST(StandinTest, CatalogueAndHealthQueriesWithFilterTagAndDataCentres) {
  auto p = MustStart({"--datacenters", "dc2,dc3", "--unreachable", "dc3"});
  ASSERT_NE(p, nullptr);
  auto reg = [&](const std::string& dc, const std::string& node, const std::string& id, int port,
                 bool with_check) {
    json body = {{"Datacenter", dc},
                 {"Node", node},
                 {"Address", "10.0.0.9"},
                 {"Service", {{"ID", id}, {"Service", "web"}, {"Port", port}, {"Tags", {"v1"}}}}};
    if (with_check) {
      body["Check"] = {{"CheckID", "service:" + id}, {"ServiceID", id}, {"Status", "passing"}};
    }
    ASSERT_EQ(p->Call("PUT", "/v1/catalog/register", body.dump()), 200);
  };
  reg("", "n1", "a", 1, true);
  reg("", "n2", "b", 2, false);
  reg("dc2", "n3", "c", 3, true);

  EXPECT_EQ(Get(*p, "/v1/catalog/datacenters"), json({"dc1", "dc2", "dc3"}));
  json all = Get(*p, "/v1/catalog/service/web");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["ServiceID"], "a");
  EXPECT_EQ(all[0]["Node"], "n1");
  EXPECT_EQ(all[0]["Datacenter"], "dc1");
  EXPECT_EQ(all[0]["ServicePort"], 1);
  EXPECT_EQ(Get(*p, "/v1/catalog/service/web?filter=ServiceID%3D%3D%22b%22").size(), 1u);
  EXPECT_EQ(Get(*p, "/v1/catalog/service/web?tag=v2").size(), 0u);
  EXPECT_EQ(Get(*p, "/v1/catalog/service/web?dc=dc2")[0]["ServiceID"], "c");
  EXPECT_EQ(Get(*p, "/v1/catalog/service/web?dc=dc3", 500), json("No path to datacenter"));
  EXPECT_EQ(Get(*p, "/v1/catalog/service/web?dc=nowhere", 500), json("No path to datacenter"));
  EXPECT_EQ(Get(*p, "/v1/catalog/service/web?filter=Nope%3D%3D1", 400),
            json("Failed to create boolean expression evaluator: Selector \"Nope\" is not valid"));

  json h = Get(*p, "/v1/health/service/web?filter=Checks.ServiceID%3D%3D%22a%22");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["Service"]["ID"], "a");
  EXPECT_EQ(h[0]["Checks"][0]["CheckID"], "service:a");
  EXPECT_EQ(Get(*p, "/v1/health/service/web?filter=Checks.ServiceID%3D%3D%22b%22").size(), 0u);
  // "passing" keeps only entries whose checks all pass: "b" has none and passes vacuously.
  EXPECT_EQ(Get(*p, "/v1/health/service/web?passing=1").size(), 2u);

  // Catalogue deregistration removes the entry and is counted.
  ASSERT_EQ(
      p->Call("PUT", "/v1/catalog/deregister", json({{"Node", "n1"}, {"ServiceID", "a"}}).dump()),
      200);
  EXPECT_EQ(Get(*p, "/v1/catalog/service/web").size(), 1u);
  json d = p->Deregistrations();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["Node"], "n1");
  EXPECT_EQ(d[0]["ServiceID"], "a");
  EXPECT_EQ(p->Requests("GET /v1/catalog/datacenters"), 1);

  // A data centre can be made unreachable while running.
  ASSERT_EQ(p->Call("PUT", "/v1/internal-test/datacenter/dc2?reachable=false"), 200);
  EXPECT_EQ(Get(*p, "/v1/catalog/service/web?dc=dc2", 500), json("No path to datacenter"));
}

TEST(StandinTest, AclTokenIsChecked) {
  auto p = MustStart({"--acl-token", "secret"});
  ASSERT_NE(p, nullptr);
  json reg = {
      {"ID", "web-1"},
      {"Name", "web"},
      {"Address", "127.0.0.1"},
      {"Port", 1},
      {"Check", {{"HTTP", "http://127.0.0.1:1/ping"}, {"Interval", "10s"}, {"Status", "passing"}}}};
  std::string body;
  EXPECT_EQ(p->Call("PUT", "/v1/agent/service/register", reg.dump(), "", &body), 403);
  EXPECT_EQ(body, "Permission denied");
  EXPECT_EQ(p->Call("PUT", "/v1/agent/service/register", reg.dump(), "wrong", &body), 403);
  EXPECT_EQ(body, "ACL not found");
  EXPECT_EQ(p->Call("PUT", "/v1/agent/service/register", reg.dump(), "secret"), 200);

  EXPECT_EQ(Get(*p, "/v1/catalog/service/web", 200, "secret").size(), 1u);
  EXPECT_EQ(Get(*p, "/v1/catalog/service/web", 200).size(), 0u);  // anonymous: filtered
  EXPECT_EQ(Get(*p, "/v1/catalog/service/web", 403, "wrong"), json("ACL not found"));
  EXPECT_EQ(Get(*p, "/v1/agent/self", 403), json("Permission denied"));
  EXPECT_EQ(Get(*p, "/v1/agent/self", 200, "secret")["Config"]["Datacenter"], "dc1");
}

TEST(StandinTest, RejectsBadRegistrations) {
  auto p = MustStart();
  ASSERT_NE(p, nullptr);
  const std::string bad[] = {
      "not json",
      R"({"ID":"x"})",
      R"({"Name":"web","Port":"80"})",
      R"({"Name":"web","Check":{"HTTP":"http://127.0.0.1:1/","Interval":"soon"}})",
      R"({"Name":"web","Check":{"HTTP":"http://127.0.0.1:1/"}})",
      R"({"Name":"web","Check":{"HTTP":"http://127.0.0.1:1/","Interval":"5s","Status":"fine"}})",
  };
  for (const auto& b : bad) {
    EXPECT_EQ(p->Call("PUT", "/v1/agent/service/register", b), 400) << b;
  }
  EXPECT_EQ(Get(*p, "/v1/catalog/service/web").size(), 0u);
}

}  // namespace
}  // namespace rc::standin
