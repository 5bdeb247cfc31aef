/*
 * Runs the client over real sockets against an HTTP server inside the test process. FakeAgent
 * answers any path with the status, body and delay last set by Answer(), and keeps a record of the
 * request for Last(). A test therefore sets the answer first, makes a call, and then checks what
 * the client returned or what reached the server. The tables of bad input compare whole error
 * texts, so a change of wording in the decoder or the transport shows up here.
 */
#include "platform/libs/consulapi/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace rc::consulapi {
namespace {
// Openssl makes the test certificate through the shell, from this test's own strings.
// NOLINTBEGIN(bugprone-command-processor)

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// An HTTP server on 127.0.0.1 that records requests and answers as the test says.
class FakeAgent {
 public:
  struct Seen {
    std::string method, path, query_dc, query_tag, query_filter, body, token;
    bool passing = false;
    std::string replace_checks;
    bool has_token = false;
  };

  // Uses its own plain server unless given one, which must then outlive this object. The port is
  // bound before the thread starts, so address() is right at once, and the constructor returns
  // only when the server is running, so the first request finds it and a later stop() has
  // something to stop.
  explicit FakeAgent(httplib::Server* srv = nullptr) : srv_(srv ? srv : &own_) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s;
      s.method = req.method;
      s.path = req.path;
      s.query_dc = req.get_param_value("dc");
      s.query_tag = req.get_param_value("tag");
      s.query_filter = req.get_param_value("filter");
      s.passing = req.has_param("passing");
      s.replace_checks = req.get_param_value("replace-existing-checks");
      s.body = req.body;
      s.has_token = req.has_header("X-Consul-Token");
      s.token = req.get_header_value("X-Consul-Token");
      std::string body;
      int status;
      std::chrono::milliseconds delay;
      {
        // The lock covers only the record and the copy of the answer. It is released before the
        // sleep, so a delayed answer does not hold up Answer() or Last().
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(s);
        body = body_;
        status = status_;
        delay = delay_;
      }
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      res.status = status;
      res.set_content(body, "application/json");
    };
    // The pattern matches every path, so a wrong path shows up in Last() instead of as a 404.
    srv_->Get(R"(/.*)", handler);
    srv_->Put(R"(/.*)", handler);
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeAgent() {
    // stop() makes listen_after_bind() return; without it join() would wait forever.
    srv_->stop();
    thread_.join();
  }

  // Holds for all later requests until the next call. Leaving out the delay sets it back to zero.
  void Answer(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
  }
  // Returns a copy, so the result stays valid while more requests arrive. Before the first request
  // it is a blank record. The handler stores a request before answering it, so after a completed
  // call this is that call's request.
  Seen Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server own_;
  httplib::Server* srv_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string body_ = "[]";
  std::chrono::milliseconds delay_{0};
  int port_ = 0;
  std::thread thread_;
};

// The count constructor of std::string repeats a single character; this repeats a longer piece,
// such as "0," for array elements.
std::string Repeat(std::string_view part, size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

Client MustClient(const Config& cfg) {
  auto c = Client::New(cfg);
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(c.ok()) << c.error().text();
  return std::move(c).value();
}

Client ClientFor(const FakeAgent& agent, std::string token = "") {
  Config cfg;
  cfg.Address = agent.address();
  cfg.Token = std::move(token);
  return MustClient(cfg);
}

TEST(ConsulApiTest, RequestsCarryTokenParametersAndBodies) {
  FakeAgent agent;
  Client c = ClientFor(agent, "tok-1");

  // The space, the quotes and the equals signs need escaping in a URL; the server must read back
  // the same text.
  QueryOptions opts{"dc2", R"(Checks.ServiceID=="a b")"};
  agent.Answer(200, "[]");
  ASSERT_TRUE(c.health().Service("my svc/x", "v1", true, &opts).ok());
  auto s = agent.Last();
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.path, "/v1/health/service/my svc/x");  // escaped on the wire, decoded by the server
  EXPECT_EQ(s.query_dc, "dc2");
  EXPECT_EQ(s.query_tag, "v1");
  EXPECT_EQ(s.query_filter, R"(Checks.ServiceID=="a b")");
  EXPECT_TRUE(s.passing);
  EXPECT_EQ(s.token, "tok-1");

  // With no tag and null options, nothing is added to the query, and the server reads absent
  // parameters as empty.
  ASSERT_TRUE(c.catalog().Service("web", "", nullptr).ok());
  s = agent.Last();
  EXPECT_EQ(s.path, "/v1/catalog/service/web");
  EXPECT_EQ(s.query_dc, "");
  EXPECT_EQ(s.query_tag, "");
  EXPECT_EQ(s.query_filter, "");

  agent.Answer(200, "true");
  ASSERT_TRUE(c.catalog().Deregister({"node-1", "", "", "svc-1", ""}).ok());
  s = agent.Last();
  EXPECT_EQ(s.method, "PUT");
  EXPECT_EQ(s.path, "/v1/catalog/deregister");
  // The empty fields are sent too: all five keys are expected in the body.
  EXPECT_EQ(json::parse(s.body), json({{"Node", "node-1"},
                                       {"Address", ""},
                                       {"Datacenter", ""},
                                       {"ServiceID", "svc-1"},
                                       {"CheckID", ""}}));

  AgentServiceRegistration reg;
  reg.ID = "id-1";
  reg.Name = "web";
  reg.Tags = {"version-1"};
  reg.Port = 8080;
  reg.Address = "10.0.0.5";
  reg.Meta = {{"version", "1"}};
  // The third member is left empty, and the expected body below has no key for it.
  reg.Check = AgentServiceCheck{"web check", "http://10.0.0.5:8080/ping?service_node_id=id-1",
                                "",          "5s",
                                "1s",        "passing",
                                true,        "1m"};
  agent.Answer(200, "");
  ASSERT_TRUE(c.agent().ServiceRegisterOpts(reg, {true}).ok());
  s = agent.Last();
  EXPECT_EQ(s.path, "/v1/agent/service/register");
  EXPECT_EQ(s.replace_checks, "true");
  EXPECT_EQ(json::parse(s.body),
            json::parse(R"({"ID":"id-1","Name":"web","Tags":["version-1"],"Port":8080,
              "Address":"10.0.0.5","Meta":{"version":"1"},
              "Check":{"Name":"web check","HTTP":"http://10.0.0.5:8080/ping?service_node_id=id-1",
                "Interval":"5s","Timeout":"1s","Status":"passing","TLSSkipVerify":true,
                "DeregisterCriticalServiceAfter":"1m"}})"));

  // No token configured: no header at all.
  Client anon = ClientFor(agent);
  agent.Answer(200, "{}");
  ASSERT_TRUE(anon.agent().Self().ok());
  EXPECT_FALSE(agent.Last().has_token);
}

TEST(ConsulApiTest, DecodesAnswersAndReadsMissingOrNullFieldsAsEmpty) {
  FakeAgent agent;
  Client c = ClientFor(agent);
  // The first entry has an unknown key, "Extra", which must be ignored; the second has nulls and
  // missing fields, which must not fail the whole answer.
  agent.Answer(200, R"([{"ID":"n-id","Node":"n1","Address":"10.0.0.1","Datacenter":"dc1",
    "ServiceID":"s1","ServiceName":"web","ServiceAddress":"10.0.0.5","ServiceTags":["a","b"],
    "ServiceMeta":{"k":"v","n":null},"ServicePort":8080,"Extra":{"x":[1,2]}},
    {"ServiceID":"s2","ServiceTags":null,"ServiceMeta":null,"ServicePort":null}])");
  auto cat = c.catalog().Service("web", "", nullptr);
  ASSERT_TRUE(cat.ok()) << cat.error().text();
  ASSERT_EQ(cat->size(), 2u);
  const CatalogService& e = (*cat)[0];
  EXPECT_EQ(e.Node, "n1");
  EXPECT_EQ(e.Datacenter, "dc1");
  EXPECT_EQ(e.ServiceAddress, "10.0.0.5");
  EXPECT_EQ(e.ServicePort, 8080);
  EXPECT_EQ(e.ServiceTags, (std::vector<std::string>{"a", "b"}));
  // A null inside the map keeps its key with an empty value, whereas a null map gives no entries.
  EXPECT_EQ(e.ServiceMeta, (std::map<std::string, std::string>{{"k", "v"}, {"n", ""}}));
  EXPECT_EQ((*cat)[1].ServiceID, "s2");
  EXPECT_EQ((*cat)[1].ServicePort, 0);

  agent.Answer(200, R"([{"Node":{"Node":"n1"},"Service":{"ID":"s1","Port":1},
    "Checks":[{"CheckID":"serfHealth","Status":"passing"},
              {"CheckID":"service:s1","Status":"critical","ServiceID":"s1"}]}])");
  auto health = c.health().Service("web", "", false, nullptr);
  ASSERT_TRUE(health.ok()) << health.error().text();
  ASSERT_EQ((*health)[0].Checks.size(), 2u);
  EXPECT_EQ((*health)[0].Checks[1].Status, "critical");
  EXPECT_EQ((*health)[0].Node.Node, "n1");

  agent.Answer(200, R"(["dc1","dc2"])");
  auto dcs = c.catalog().Datacenters();
  ASSERT_TRUE(dcs.ok());
  EXPECT_EQ(*dcs, (std::vector<std::string>{"dc1", "dc2"}));
  // null stands for an empty list here, not for a decoding error.
  agent.Answer(200, "null");
  EXPECT_TRUE(c.catalog().Datacenters()->empty());
}

TEST(ConsulApiTest, BadAnswersBecomeClearErrors) {
  FakeAgent agent;
  Client c = ClientFor(agent);
  const std::string url = "http://" + agent.address() + "/v1/catalog/service/web";
  // The rows near the limits come in pairs. 64 nested arrays are still parsed and fail only on the
  // element type, while one array around 64 objects makes 65 levels and is refused. An array of
  // 262144 zeros counts 1 for the array and 262143 for its commas, which is exactly the limit; one
  // more element gives 262145. 18446744073709551615 is the largest unsigned 64-bit number, which
  // does not fit the signed port field.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {200, "<html>", "decode answer of Get \"" + url + "\": not valid JSON"},
      {200, "", "decode answer of Get \"" + url + "\": not valid JSON"},
      // The parser would stop at the NUL and take what came before it for the whole answer.
      {200, std::string("[]\0[{\"ServicePort\":1}]", 22),
       "decode answer of Get \"" + url + "\": not valid JSON"},
      {200, "[] x", "decode answer of Get \"" + url + "\": not valid JSON"},
      {200, "{}", "decode answer of Get \"" + url + "\": answer: want an array, got object"},
      {200, R"([{"ServicePort":"80"}])",
       "decode answer of Get \"" + url + "\": [0].ServicePort: want an integer, got string"},
      {200, R"([{"ServicePort":80.5}])",
       "decode answer of Get \"" + url + "\": [0].ServicePort: want an integer, got number"},
      {200, R"([{"ServicePort":18446744073709551615}])",
       "decode answer of Get \"" + url +
           "\": [0].ServicePort: 18446744073709551615 is out of range"},
      {200, R"([{"ServiceTags":[1]}])",
       "decode answer of Get \"" + url + "\": [0].ServiceTags[0]: want a string, got number"},
      {200, R"([{"ServiceMeta":{"a":1}}])",
       "decode answer of Get \"" + url + "\": [0].ServiceMeta.a: want a string, got number"},
      {200, "[1]", "decode answer of Get \"" + url + "\": [0]: want an object, got number"},
      {200, std::string(100000, '[') + std::string(100000, ']'),
       "decode answer of Get \"" + url + "\": nesting deeper than 64 levels"},
      {200, std::string(64, '[') + std::string(64, ']'),
       "decode answer of Get \"" + url + "\": [0]: want an object, got array"},
      {200, "[" + std::string(64, '{') + std::string(64, '}') + "]",
       "decode answer of Get \"" + url + "\": nesting deeper than 64 levels"},
      // The array and its commas count: 262144 at most.
      {200, "[" + Repeat("0,", (1 << 18) - 1) + "0]",
       "decode answer of Get \"" + url + "\": [0]: want an object, got number"},
      {200, "[" + Repeat("0,", 1 << 18) + "0]",
       "decode answer of Get \"" + url + "\": more than 262144 values"},
      // Brackets inside strings are text, escaped quotes included.
      {200, R"([{"ServiceID":"\"[[[[{{{{"}, 7])",
       "decode answer of Get \"" + url + "\": [1]: want an object, got number"},
      {500, "rpc error: No cluster leader\n",
       "Unexpected response code: 500 (rpc error: No cluster leader)"},
      {403, "ACL not found", "Unexpected response code: 403 (ACL not found)"},
      {404, "", "Unexpected response code: 404 ()"},
      {500, "line1\nline2\r\n", "Unexpected response code: 500 (line1 line2)"},
  };
  for (const auto& tc : cases) {
    agent.Answer(tc.status, tc.body);
    auto r = c.catalog().Service("web", "", nullptr);
    // Some bodies are hundreds of kilobytes long, so a failure prints just the first 40
    // characters.
    ASSERT_FALSE(r.ok()) << tc.body.substr(0, 40);
    EXPECT_EQ(r.error().text(), tc.want);
  }

  // Health entries: the path of the bad value is named.
  agent.Answer(200, R"([{"Checks":[{"Status":true}]}])");
  auto h = c.health().Service("web", "", false, nullptr);
  ASSERT_FALSE(h.ok());
  EXPECT_THAT(h.error().text(), HasSubstr("[0].Checks[0].Status: want a string, got boolean"));

  agent.Answer(200, "[]");
  auto self = c.agent().Self();
  ASSERT_FALSE(self.ok());
  EXPECT_THAT(self.error().text(), HasSubstr("answer: want an object, got array"));

  // A long error body is shortened.
  agent.Answer(502, std::string(5000, 'x'));
  auto r = c.catalog().Datacenters();
  ASSERT_FALSE(r.ok());
  // The server sent 5000 bytes, so a text under 600 shows that the body was cut; the prefix check
  // shows that its start was kept.
  EXPECT_LT(r.error().text().size(), 600u);
  EXPECT_THAT(r.error().text(), StartsWith("Unexpected response code: 502 (xxx"));
}

// A hostile agent: megabytes of "[" fail fast with a clear error, without building them up.
TEST(ConsulApiTest, DeepAndHugeAnswersAreRefusedWithBoundedMemory) {
  FakeAgent agent;
  Client c = ClientFor(agent);
  const std::string url = "http://" + agent.address() + "/v1/agent/self";
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);

  // 8388608 bytes is twice the limit. The expected text has no "decode answer of" in front, as the
  // request fails before decoding.
  agent.Answer(200, std::string(8u << 20, '['));
  auto huge = c.agent().Self();
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().text(), "Get \"" + url + "\": answer larger than 4194304 bytes");

  // 4194303 bytes is one below the size limit, so this text reaches the decoder, where counting
  // stops at the 65th bracket.
  agent.Answer(200, std::string((4u << 20) - 1, '['));
  auto deep = c.agent().Self();
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(),
            "decode answer of Get \"" + url + "\": nesting deeper than 64 levels");

  // Both answers are held as text a few times over, never as millions of nested values (which
  // took about a gigabyte); the limit leaves room for the sanitizers' own bookkeeping.
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // On Linux ru_maxrss is the peak resident size in KiB, so the bound is 256 MiB. It covers the
  // whole process, the fake server's copies of the answers included.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KiB";

  // The client still works.
  agent.Answer(200, R"({"Config":{"Datacenter":"dc1"}})");
  EXPECT_TRUE(c.agent().Self().ok());
}

TEST(ConsulApiTest, SlowAndUnreachableAgentsAreReportedWithTheUrl) {
  FakeAgent agent;
  Config cfg;
  cfg.Address = "http://" + agent.address();
  cfg.RequestTimeout = 300ms;
  Client c = MustClient(cfg);
  // The server waits 2000 ms and the client allows 300 ms. Finishing in under 1900 ms shows that
  // the client gave up by itself and did not wait for the answer.
  agent.Answer(200, "{}", 2000ms);
  auto start = std::chrono::steady_clock::now();
  auto r = c.agent().Self();
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_THAT(r.error().text(),
              StartsWith("Get \"http://" + agent.address() + "/v1/agent/self\": "));
  // Without its first letter the text matches both "Timed out" and "timed out".
  EXPECT_THAT(r.error().text(), HasSubstr("imed out"));

  // A port nobody listens on.
  int closed_port;
  {
    httplib::Server s;
    closed_port = s.bind_to_any_port("127.0.0.1");
  }
  cfg.Address = "127.0.0.1:" + std::to_string(closed_port);
  Client gone = MustClient(cfg);
  AgentServiceRegistration reg;
  reg.Name = "web";
  errors::Error err = gone.agent().ServiceRegisterOpts(reg, {true});
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.text(),
              StartsWith("Put \"http://127.0.0.1:" + std::to_string(closed_port) +
                         "/v1/agent/service/register?replace-existing-checks=true\": "));
}

TEST(ConsulApiTest, RejectsUnusableSettings) {
  struct Case {
    std::string address, token, want;
  } cases[] = {
      {"ftp://consul:8500", "", "unknown protocol scheme: ftp"},
      {"consul:8500/v1?x", "", "invalid consul address \"consul:8500/v1?x\": want host:port"},
      {"http://", "", "invalid consul address \"http://\": want host:port"},
      {"consul 8500", "", "invalid consul address \"consul 8500\": want host:port"},
      {"consul:8500", "tok\r\nX-Other: 1", "invalid consul token: it contains control characters"},
  };
  for (const auto& tc : cases) {
    Config cfg;
    cfg.Address = tc.address;
    cfg.Token = tc.token;
    auto c = Client::New(cfg);
    ASSERT_FALSE(c.ok()) << tc.address;
    EXPECT_EQ(c.error().text(), tc.want);
  }
  Config ok;
  EXPECT_EQ(MustClient(ok).base_url(), "http://127.0.0.1:8500");
  // The scheme is put in lower case and the trailing slash dropped, while the brackets of the IPv6
  // address stay.
  ok.Address = "HTTPS://[::1]:8501/";
  EXPECT_EQ(MustClient(ok).base_url(), "https://[::1]:8501");
  ok.RequestTimeout = 0ms;
  EXPECT_FALSE(Client::New(ok).ok());
}

// HTTPS with a self-signed certificate: refused unless verification is switched off or the
// certificate is named as the trusted authority.
TEST(ConsulApiTest, CertificateVerificationSwitch) {
  // The process ID in the name keeps test runs at the same time from sharing a directory.
  auto dir =
      std::filesystem::temp_directory_path() / ("consulapi_tls_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl could not make a certificate";
  {
    httplib::SSLServer tls(cert.c_str(), key.c_str());
    ASSERT_TRUE(tls.is_valid());
    // Declared after tls, so it is destroyed first and stops the server while that still exists.
    FakeAgent agent(&tls);
    agent.Answer(200, R"({"Config":{}})");
    Config cfg;
    cfg.Address = "https://" + agent.address();
    // The default settings check against the system's store, which does not hold a certificate
    // made a moment ago.
    auto strict = MustClient(cfg).agent().Self();
    ASSERT_FALSE(strict.ok());
    EXPECT_THAT(strict.error().text(), StartsWith("Get \"https://" + agent.address()));
    // A self-signed certificate is its own issuer, so it can serve as the authority file.
    cfg.CAFile = cert;
    auto trusting = MustClient(cfg).agent().Self();
    EXPECT_TRUE(trusting.ok()) << trusting.error().text();
    // Cleared so that only the switch below can explain the success.
    cfg.CAFile = "";
    cfg.InsecureSkipVerify = true;
    auto lax = MustClient(cfg).agent().Self();
    EXPECT_TRUE(lax.ok()) << lax.error().text();
  }
  std::filesystem::remove_all(dir);
}

// One client used from many threads at once.
TEST(ConsulApiTest, ConcurrentRequestsShareOneClient) {
  FakeAgent agent;
  agent.Answer(200, R"(["dc1"])");
  Client c = ClientFor(agent, "t");
  std::vector<std::thread> threads;
  threads.reserve(8);
  std::atomic<int> ok{0};
  // 8 threads make 25 requests each, which gives the 200 expected below. Good answers are counted
  // in an atomic, since ++ on a plain int from several threads would be a data race.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 25; ++j) {
        auto r = c.catalog().Datacenters();
        if (r.ok() && r->size() == 1) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
}

// NOLINTEND(bugprone-command-processor)
}  // namespace
}  // namespace rc::consulapi
