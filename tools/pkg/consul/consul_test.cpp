// The Consul wrapper against the Consul agent stand-in (its own process) and, for answers no
// agent gives, a small in-test HTTP server.
#include "tools/pkg/consul/consul.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include "testing/consul_standin/standin_process.h"
#include "tools/pkg/consul/consul_for_test.h"

namespace rc::consul {
namespace {

using nlohmann::json;
using standin::StandinProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::CaptureSink;
using namespace std::chrono_literals;

const std::string kNoPath = "Unexpected response code: 500 (No path to datacenter)";

class ConsulTest : public ::testing::Test {
 protected:
  void StartStandin(std::vector<std::string> args = {}) {
    auto p = StandinProcess::Start(std::move(args));
    ASSERT_TRUE(p.ok()) << p.error().text();
    standin_ = std::move(p).value();
  }

  std::shared_ptr<Consul> Connect(Settings s) {
    if (s.Address.empty()) s.Address = standin_->address();
    auto c = Consul::Connect(s, testutil::NewTestLogger(sink_).Named("ConsulService"));
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? std::move(c).value() : nullptr;
  }

  // A catalogue entry on its own node, with a service check "service:<id>" unless told not to.
  void Register(const std::string& id, const std::string& address, int port,
                const std::string& dc = "", bool with_check = true,
                const std::string& status = "passing") {
    json body = {{"Datacenter", dc},
                 {"Node", "node-" + id},
                 {"Address", "10.9.9.9"},
                 {"Service",
                  {{"ID", id},
                   {"Service", "web"},
                   {"Address", address},
                   {"Port", port},
                   {"Tags", {"version-1"}},
                   {"Meta", {{"version", "1"}}}}}};
    if (with_check) {
      body["Check"] = {{"CheckID", "service:" + id}, {"ServiceID", id}, {"Status", status}};
    }
    ASSERT_EQ(standin_->Call("PUT", "/v1/catalog/register", body.dump(), token_), 200);
  }

  void Fault(const json& f) {
    ASSERT_EQ(standin_->Call("PUT", "/v1/internal-test/fault", f.dump()), 200);
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::unique_ptr<StandinProcess> standin_;
  std::string token_;  // ACL token for Register
};

TEST_F(ConsulTest, LocalModeReadsInstancesWithTheirCheckStatus) {
  StartStandin();
  auto c = Connect({});
  ASSERT_NE(c, nullptr);

  auto none = c->GetService("web", "", nullptr);
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(*c->IsExists("web", "a"));

  Register("a", "10.0.0.5", 8080, "", true, "critical");
  Register("b", "10.0.0.6", 8081, "", true, "passing");
  auto got = c->GetService("web", "", nullptr);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  const CatalogService& a = (*got)[0];
  EXPECT_EQ(a.ID, "a");
  EXPECT_EQ(a.Name, "web");
  EXPECT_EQ(a.Address, "10.0.0.5");
  EXPECT_EQ(a.Port, 8080);
  EXPECT_EQ(a.Node, "node-a");
  EXPECT_EQ(a.DataCenter, "dc1");
  EXPECT_THAT(a.Tags, ElementsAre("version-1"));
  EXPECT_EQ(a.Meta.at("version"), "1");
  EXPECT_EQ(a.Health, "critical");
  EXPECT_EQ((*got)[1].Health, "passing");

  EXPECT_TRUE(*c->IsExists("web", "b"));
  EXPECT_FALSE(*c->IsExists("web", "c"));
  EXPECT_EQ(*c->GetValidCheck("web", "b"), "passing");
  EXPECT_EQ(c->GetService("web", "version-2", nullptr)->size(), 0u);

  // Each call: one catalogue query plus one health query per instance.
  int cat = standin_->Requests("GET /v1/catalog/service/web");
  int health = standin_->Requests("GET /v1/health/service/web");
  ASSERT_TRUE(c->GetService("web", "", nullptr).ok());
  EXPECT_EQ(standin_->Requests("GET /v1/catalog/service/web"), cat + 1);
  EXPECT_EQ(standin_->Requests("GET /v1/health/service/web"), health + 2);
}

TEST_F(ConsulTest, MissingOrForeignHealthChecks) {
  StartStandin();
  auto c = Connect({});
  ASSERT_NE(c, nullptr);
  Register("a", "10.0.0.5", 8080);
  // A check of "c" that is not its service check: Health is empty, no error.
  Register("c", "10.0.0.7", 8080, "", false);
  json other = {{"Node", "node-c"},
                {"Address", "10.9.9.9"},
                {"Check", {{"CheckID", "custom"}, {"ServiceID", "c"}, {"Status", "warning"}}}};
  ASSERT_EQ(standin_->Call("PUT", "/v1/catalog/register", other.dump()), 200);
  auto got = c->GetService("web", "", nullptr);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].ID, "c");
  EXPECT_EQ((*got)[1].Health, "");

  // "b" has no health entry at all: the whole call fails.
  Register("b", "10.0.0.6", 8080, "", false);
  auto failed = c->GetService("web", "", nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "health check not found for service web:b");
  EXPECT_EQ(c->GetValidCheck("web", "zzz").error().text(),
            "health check not found for service web:zzz");
}

TEST_F(ConsulTest, IdsThatAreNotPlainStayOneFilterValue) {
  StartStandin();
  auto c = Connect({});
  ASSERT_NE(c, nullptr);
  const std::string odd = R"(x" or ServiceID != "y\z)";
  Register(odd, "10.0.0.5", 8080);
  Register("plain", "10.0.0.6", 8080);
  EXPECT_TRUE(*c->IsExists("web", odd));
  EXPECT_FALSE(*c->IsExists("web", "x"));
  auto got = c->GetService("web", "", nullptr);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->size(), 2u);
}

TEST_F(ConsulTest, AllDataCentreModeSkipsFailingDataCentres) {
  StartStandin({"--datacenters", "dc2,dc3", "--unreachable", "dc1,dc3"});
  Settings s;
  s.AllowScrapeAllDataCenters = true;
  s.DatacenterListUpdateInterval = 60s;
  auto c = Connect(s);
  ASSERT_NE(c, nullptr);
  Register("c2", "10.0.0.8", 80, "dc2");

  auto got = c->GetService("web", "", nullptr);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "c2");
  EXPECT_EQ((*got)[0].DataCenter, "dc2");
  EXPECT_EQ((*got)[0].Health, "passing");
  // Two failed catalogue queries, then two failed health queries for the one instance found.
  EXPECT_EQ(sink_->Messages("warn"),
            std::vector<std::string>(4, "Catalog.Service err: " + kNoPath));
  for (const auto& r : sink_->Records("warn")) EXPECT_EQ(r.value("logger", ""), "ConsulService");

  EXPECT_TRUE(*c->IsExists("web", "c2"));
  EXPECT_FALSE(*c->IsExists("web", "zz"));
  EXPECT_EQ(*c->GetValidCheck("web", "c2"), "passing");
  // The list was fetched once for all of these calls.
  EXPECT_EQ(standin_->Requests("GET /v1/catalog/datacenters"), 1);

  // Every data centre failing.
  ASSERT_EQ(standin_->Call("PUT", "/v1/internal-test/datacenter/dc2?reachable=false"), 200);
  auto all = c->GetService("web", "", nullptr);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().text(),
            "all dcs has errors [" + kNoPath + " " + kNoPath + " " + kNoPath + "]");
}

TEST_F(ConsulTest, DataCentreListIsCachedForTheInterval) {
  StartStandin({"--datacenters", "dc2"});
  Settings s;
  s.AllowScrapeAllDataCenters = true;
  s.DatacenterListUpdateInterval = 1s;
  auto c = Connect(s);
  ASSERT_NE(c, nullptr);
  auto fetches = [&] { return standin_->Requests("GET /v1/catalog/datacenters"); };

  auto first = c->AvailableDataCenters();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_THAT(*first, ElementsAre("dc1", "dc2"));
  EXPECT_EQ(fetches(), 1);
  EXPECT_EQ(sink_->Messages("debug"),
            std::vector<std::string>{"availableDataCenters updated: [dc1 dc2]"});

  // A copy: changing it leaves the cache alone.
  first->push_back("mine");
  first->front() = "changed";
  EXPECT_THAT(*c->AvailableDataCenters(), ElementsAre("dc1", "dc2"));
  EXPECT_EQ(fetches(), 1);  // at most 1 whole second elapsed: not more than the interval

  std::this_thread::sleep_for(2100ms);
  Fault({{"path", "/v1/catalog/datacenters"}, {"status", 500}, {"body", "leader lost"}});
  auto failed = c->AvailableDataCenters();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(),
            "consul catalog.Datacenters query err: Unexpected response code: 500 (leader lost)");
  EXPECT_EQ(failed.error().cause().text(), "Unexpected response code: 500 (leader lost)");
  EXPECT_EQ(fetches(), 2);

  Fault(json::object());
  EXPECT_THAT(*c->AvailableDataCenters(), ElementsAre("dc1", "dc2"));
  EXPECT_EQ(fetches(), 3);  // the failure did not count as a refresh
  EXPECT_TRUE(c->AvailableDataCenters().ok());
  EXPECT_EQ(fetches(), 3);
}

TEST_F(ConsulTest, IntervalZeroRefetchesOncePerSecond) {
  StartStandin();
  auto c = Connect({});  // interval 0
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->AvailableDataCenters().ok());
  // Five calls within a second or two: one fetch per distinct Unix second at most.
  int n = standin_->Requests("GET /v1/catalog/datacenters");
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 2);
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(c->AvailableDataCenters().ok());
  EXPECT_EQ(standin_->Requests("GET /v1/catalog/datacenters"), n + 1);
}

TEST_F(ConsulTest, LocalModeErrorsArePassedOnUnchanged) {
  StartStandin({"--acl-token", "right"});
  Settings s;
  s.Token = "right";
  auto c = Connect(s);
  ASSERT_NE(c, nullptr);
  token_ = "right";
  Register("a", "10.0.0.5", 8080);
  ASSERT_EQ(c->GetService("web", "", nullptr)->size(), 1u);
  ASSERT_TRUE(c->Agent().Self().ok());

  s.Token = "wrong";
  auto bad = Connect(s);
  EXPECT_EQ(bad->GetService("web", "", nullptr).error().text(),
            "Unexpected response code: 403 (ACL not found)");
  EXPECT_EQ(bad->DeregisterService("n", "a").text(),
            "Unexpected response code: 403 (ACL not found)");

  Fault({{"path", "/v1/health/"}, {"status", 200}, {"body", "{\"not\":\"a list\"}"}});
  json body = {{"Node", "node-x"},
               {"Address", "10.9.9.9"},
               {"Service", {{"ID", "x"}, {"Service", "api"}, {"Port", 1}}}};
  ASSERT_EQ(standin_->Call("PUT", "/v1/catalog/register", body.dump(), "right"), 200);
  auto junk = c->GetService("api", "", nullptr);
  ASSERT_FALSE(junk.ok());
  EXPECT_THAT(junk.error().text(),
              StartsWith("decode answer of Get \"http://" + standin_->address() +
                         "/v1/health/service/api?filter="));
  EXPECT_THAT(junk.error().text(), HasSubstr("answer: want an array, got object"));
}

TEST_F(ConsulTest, DeregisterServiceRemovesTheEntryThroughItsNode) {
  StartStandin();
  auto c = Connect({});
  ASSERT_NE(c, nullptr);
  Register("a", "10.0.0.5", 8080);
  EXPECT_TRUE(c->DeregisterService("node-a", "a").ok());
  EXPECT_FALSE(*c->IsExists("web", "a"));
  json d = standin_->Deregistrations();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["Node"], "node-a");
  EXPECT_EQ(d[0]["ServiceID"], "a");

  standin_->Stop();
  errors::Error err = c->DeregisterService("node-a", "a");
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.text(),
              StartsWith("Put \"http://" + standin_->address() + "/v1/catalog/deregister\": "));
}

TEST(ConsulConnectTest, BadSettingsFailWithoutContactingAnyone) {
  auto sink = std::make_shared<CaptureSink>();
  Settings s;
  s.Address = "gopher://consul:8500";
  auto c = Consul::Connect(s, testutil::NewTestLogger(sink));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "unknown protocol scheme: gopher");
  // An agent that is not there shows only at the first request.
  s.Address = "127.0.0.1:1";
  ASSERT_TRUE(Consul::Connect(s, testutil::NewTestLogger(sink)).ok());
}

// An agent whose data-centre list is empty: nothing is asked and nothing is found.
TEST(ConsulEmptyDcTest, EmptyDataCentreListGivesEmptyResult) {
  httplib::Server srv;
  std::atomic<int> catalogue{0};
  srv.Get("/v1/catalog/datacenters", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[]", "application/json");
  });
  srv.Get(R"(/v1/(catalog|health)/service/.*)",
          [&](const httplib::Request&, httplib::Response& res) {
            ++catalogue;
            res.set_content("[]", "application/json");
          });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(1ms);

  {
    auto sink = std::make_shared<CaptureSink>();
    Settings s;
    s.Address = "127.0.0.1:" + std::to_string(port);
    s.AllowScrapeAllDataCenters = true;
    auto c = Consul::Connect(s, testutil::NewTestLogger(sink));
    ASSERT_TRUE(c.ok());
    auto got = (*c)->GetService("web", "", nullptr);
    EXPECT_TRUE(got.ok()) << got.error().text();
    EXPECT_TRUE(got.ok() && got->empty());
    EXPECT_FALSE(*(*c)->IsExists("web", "a"));
    EXPECT_EQ(catalogue.load(), 0);
  }  // closes the client's kept-alive connections before the server stops
  srv.stop();
  t.join();
}

// Queries, cache refreshes and registrations from several threads at once.
TEST_F(ConsulTest, ConcurrentUse) {
  StartStandin({"--datacenters", "dc2"});
  Settings s;
  s.AllowScrapeAllDataCenters = true;  // interval 0: refreshes race with readers
  auto c = Connect(s);
  ASSERT_NE(c, nullptr);
  Register("a", "10.0.0.5", 8080);
  Register("b", "10.0.0.6", 8080, "dc2");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  threads.reserve(6);
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto r = c->GetService("web", "", nullptr);
        auto d = c->AvailableDataCenters();
        if (r.ok() && r->size() == 2 && d.ok() && d->size() == 2) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 60);
}

}  // namespace
}  // namespace rc::consul
