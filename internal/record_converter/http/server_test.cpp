/*
 * Drives the HTTP server over real loopback connections and checks its exact statuses, headers,
 * bodies and printed text. Most tests build a Remotes, wrap it with WithRemotes and hand the
 * result to a RunningServer, which listens and serves on its own thread until its destructor stops
 * it. Well-formed requests go through Send and come back as an Answer; malformed, pipelined or
 * slow ones are written to a raw socket. The health checks read switches and a clock held in
 * Remotes, so a Remotes must be declared before the server that uses it and outlive it.
 */
#include "internal/record_converter/http/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/record_converter/http/server_for_test.h"
#include "tools/pkg/healthCheck/consul_health_check.h"
#include "tools/pkg/healthCheck/s3_health_check.h"

namespace rc::http {
namespace {

using namespace std::chrono_literals;
using healthcheck::HCStatus;
using testutil::kNodeID;
using testutil::RawExchange;
using testutil::RunningServer;

// The S3 and Consul components of the service, on fake remote checks.
struct Remotes {
  // Atomic because the checks read these fields while serving requests, and the test thread
  // changes them between requests.
  std::atomic<bool> consul_up{true};
  std::atomic<bool> s3_up{true};
  std::atomic<int> consul_calls{0};
  std::atomic<int> s3_calls{0};
  // The components' time in nanoseconds. It moves when a test adds to it, so cache expiry is
  // tested without sleeping.
  std::atomic<int64_t> now_ns{0};

  // The returned function reads now_ns at each call through the captured this, so a later change
  // to now_ns is seen by components that already exist.
  healthcheck::Clock Clock() {
    return
        [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns)); };
  }
  std::shared_ptr<healthcheck::MonitoredService> Consul(logger::SugaredLogger log) {
    return healthcheck::NewConsulHealthCheckService(
        [this]() -> errors::Error {
          // Counted before the outcome is chosen, so failed calls count too. A request answered
          // from the cache leaves the counter alone.
          ++consul_calls;
          if (consul_up) return {};
          // This text comes back in the readiness answer behind the component's own prefixes;
          // consul_error in ReadinessFollowsConsulAndS3 must be changed along with it.
          return errors::Error::New("Unexpected response code: 500 (agent broken)");
        },
        HCStatus::kWarn, std::move(log), Clock());
  }
  // Built with kFail where Consul gets kWarn. That difference is what makes a lost S3 turn
  // readiness into FAIL with 504, while a lost Consul gives WARN with 200.
  std::shared_ptr<healthcheck::MonitoredService> S3(logger::SugaredLogger log) {
    return healthcheck::NewS3HealthCheckService(
        [this] {
          ++s3_calls;
          return s3_up.load();
        },
        HCStatus::kFail, std::move(log), Clock());
  }
};

// Each call builds new components with empty caches and zero extra state, but they all point back
// into the same remotes. A test may replace a field of the returned Setup before starting the
// server.
RunningServer::Setup WithRemotes(Remotes& remotes) {
  RunningServer::Setup setup;
  // The components log to a sink of their own, so their messages do not show up in the Logs() of
  // the RunningServer.
  auto log =
      healthcheck::testutil::Logs::Make(std::make_shared<healthcheck::testutil::CaptureSink>());
  setup.consul = remotes.Consul(log);
  setup.s3 = remotes.S3(log);
  return setup;
}

// The default status 0 matches no real HTTP status, so an Answer left empty by a failed exchange
// also fails the status check of the caller.
struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
};

// Each call makes a new client, so no connection is carried over from one request to the next. The
// target is sent byte for byte, which lets a test send broken percent escapes. A transport failure
// is reported here without ending the test.
Answer Send(const RunningServer& server, const std::string& method, const std::string& target) {
  auto client = server.Client();
  httplib::Request req;
  req.method = method;
  req.path = target;
  auto res = client->send(req);
  EXPECT_TRUE(res) << method << " " << target << ": " << httplib::to_string(res.error());
  if (!res) return {};
  return {res->status, res->body, res->headers};
}

std::string Header(const Answer& a, const std::string& name) {
  auto it = a.headers.find(name);
  return it == a.headers.end() ? "<none>" : it->second;
}

// All requests go to one server with both remotes up. The expected bodies are compared whole,
// including the final newline, so a change in key order or spacing fails here.
TEST(HttpServer, EndpointTable) {
  Remotes remotes;
  RunningServer server(WithRemotes(remotes));
  const std::string kJSON = "application/json";
  const std::string kNotFound = "{\"code\":404,\"message\":\"Method not found\"}\n";
  const std::string kNotAllowed = "{\"message\":\"Method Not Allowed\"}\n";
  const std::string kMismatch =
      "\"service_node_id is not equal to executed one in this instance\"\n";
  const std::string id = kNodeID;
  std::string upper_id = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string escaped_id = id;  // every "-" percent-encoded
  // Ends because the replacement contains no "-": each round removes one, and the four in kNodeID
  // take four rounds.
  for (size_t p; (p = escaped_id.find('-')) != std::string::npos;) escaped_id.replace(p, 1, "%2D");

  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string content_type;  // "<none>" when there must be none
    // Defaults to no Allow header, so the rows for 200, 204, 400 and 404 also prove that none is
    // sent. The 405 rows and the OPTIONS row name theirs.
    std::string allow = "<none>";
  };
  // The ping rows fix how the query is read: values are percent-decoded, the first of two equal
  // keys wins, and the id is compared whole and with case. Paths are matched as sent, so "/%70ing"
  // is not "/ping". In the row with broken escapes, "pretty=%" does not switch on indented output.
  // HEAD gets the headers of the 405 answer without its body.
  const std::vector<Case> cases = {
      {"GET", "/healthCheck", 204, "", "<none>"},
      {"GET", "/api/v1/health", 200, "\"\"\n", kJSON},
      {"GET", "/api/v1/health?pretty", 200, "\"\"\n", kJSON},
      {"GET", "/app-healthcheck", 200, "\"\"\n", kJSON},
      {"GET", "/service-info", 200,
       "{\"stand\":\"prod\",\"version\":{\"Major\":1,\"Minor\":2,\"Patch\":3},\"rawVersion\":\"1.2."
       "3\"}\n",
       kJSON},
      {"GET", "/service-info?pretty=1", 200,
       "{\n  \"stand\": \"prod\",\n  \"version\": {\n    \"Major\": 1,\n    \"Minor\": 2,\n"
       "    \"Patch\": 3\n  },\n  \"rawVersion\": \"1.2.3\"\n}\n",
       kJSON},
      {"GET", "/ping?service_node_id=" + id, 204, "", "<none>"},
      {"GET", "/ping?service_node_id=" + escaped_id, 204, "", "<none>"},
      {"GET", "/ping?service_node_id=" + id + "&service_node_id=other", 204, "", "<none>"},
      {"GET", "/ping?service_node_id=" + upper_id, 400, kMismatch, kJSON},
      {"GET", "/ping?service_node_id=" + id + "x", 400, kMismatch, kJSON},
      {"GET", "/ping?service_node_id=", 400, kMismatch, kJSON},
      {"GET", "/ping", 400, kMismatch, kJSON},
      {"GET", "/ping?service_node_id=%ZZ&&=&%&pretty=%", 400, kMismatch, kJSON},
      {"GET", "/api/v1/ready", 200,
       "{\"status\":\"OK\",\"health\":{\"Consul\":true,\"S3\":true,\"errors\":[]}}\n", kJSON},
      // No route: 404 with the server's own body, whatever the method.
      {"GET", "/nothing", 404, kNotFound, kJSON},
      {"GET", "/api/v1", 404, kNotFound, kJSON},
      {"GET", "/api/v1/health/", 404, kNotFound, kJSON},
      {"GET", "/healthcheck", 404, kNotFound, kJSON},
      {"GET", "/%70ing", 404, kNotFound, kJSON},
      {"GET", "/nothing?pretty", 404,
       "{\n  \"code\": 404,\n  \"message\": \"Method not found\"\n}\n", kJSON},
      {"POST", "/nothing", 404, kNotFound, kJSON},
      {"OPTIONS", "/nothing", 404, kNotFound, kJSON},
      // Known path, other method.
      {"POST", "/ping", 405, kNotAllowed, kJSON, "OPTIONS, GET"},
      {"PUT", "/healthCheck", 405, kNotAllowed, kJSON, "OPTIONS, GET"},
      {"DELETE", "/api/v1/ready", 405, kNotAllowed, kJSON, "OPTIONS, GET"},
      {"PATCH", "/service-info?pretty", 405, "{\n  \"message\": \"Method Not Allowed\"\n}\n", kJSON,
       "OPTIONS, GET"},
      {"HEAD", "/healthCheck", 405, "", kJSON, "OPTIONS, GET"},
      {"OPTIONS", "/ping", 204, "", "<none>", "OPTIONS, GET"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    Answer a = Send(server, tc.method, tc.target);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.body, tc.body);
    EXPECT_EQ(Header(a, "Content-Type"), tc.content_type);
    EXPECT_EQ(Header(a, "Allow"), tc.allow);
    // A 204 answer has no body, and HTTP forbids a Content-Length header on it.
    if (tc.status == 204) {
      EXPECT_EQ(Header(a, "Content-Length"), "<none>");
    }
  }
  // The configured port is 0, so the notice must carry the port the system assigned, which is what
  // Port() returns.
  EXPECT_NE(server.Printed().find(fmt::format("http server started on [::]:{}\n", server.Port())),
            std::string::npos)
      << server.Printed();
}

TEST(HttpServer, AppHealthcheckReportsTheS3Component) {
  Remotes remotes;
  remotes.s3_up = false;
  {
    RunningServer server(WithRemotes(remotes));
    Answer a = Send(server, "GET", "/app-healthcheck");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "\"s3 connection failed\"\n");
  }
  // The probe function is empty here, which stands for a component that was never set up. It must
  // give its own message and not the one for a failed connection.
  RunningServer::Setup no_s3 = WithRemotes(remotes);
  no_s3.s3 = healthcheck::NewS3HealthCheckService(
      healthcheck::ReachabilityProbeFunc(), HCStatus::kFail, healthcheck::testutil::Logs().log);
  RunningServer server(std::move(no_s3));
  Answer a = Send(server, "GET", "/app-healthcheck");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "\"component not initialized\"\n");
}

TEST(HttpServer, ReadinessFollowsConsulAndS3) {
  const std::string consul_error =
      "Consul: consul health check failed: Unexpected response code: 500 (agent broken)";
  struct Case {
    bool consul_up;
    bool s3_up;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {true, true, 200, R"({"status":"OK","health":{"Consul":true,"S3":true,"errors":[]}})"},
      {false, true, 200,
       R"({"status":"WARN","health":{"Consul":false,"S3":true,"errors":[")" + consul_error +
           R"("]}})"},
      {true, false, 504,
       R"({"status":"FAIL","health":{"Consul":true,"S3":false,"errors":["S3: s3 connection failed"]}})"},
  };
  // Each round builds its own Remotes and server, so no cached result from the previous row can
  // answer this one.
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("consul {} s3 {}", tc.consul_up, tc.s3_up));
    Remotes remotes;
    remotes.consul_up = tc.consul_up;
    remotes.s3_up = tc.s3_up;
    RunningServer server(WithRemotes(remotes));
    Answer a = Send(server, "GET", "/api/v1/ready");
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.body, tc.body + "\n");
  }

  // Both down: both texts, in whichever order the checks finished.
  Remotes remotes;
  remotes.consul_up = false;
  remotes.s3_up = false;
  RunningServer server(WithRemotes(remotes));
  Answer a = Send(server, "GET", "/api/v1/ready");
  // FAIL outweighs WARN: with both remotes down the answer is 504, the same as with S3 down alone.
  EXPECT_EQ(a.status, 504);
  auto body = nlohmann::json::parse(a.body);
  EXPECT_EQ(body["status"], "FAIL");
  EXPECT_EQ(body["health"]["Consul"], false);
  EXPECT_EQ(body["health"]["S3"], false);
  auto errs = body["health"]["errors"].get<std::vector<std::string>>();
  // Sorting removes the dependence on which check finished first. "Consul: ..." sorts before "S3:
  // ...", which is the order expected below.
  std::sort(errs.begin(), errs.end());
  EXPECT_EQ(errs, (std::vector<std::string>{consul_error, "S3: s3 connection failed"}));
}

TEST(HttpServer, ReadinessWithoutConsulHasNoConsulKey) {
  Remotes remotes;
  RunningServer::Setup setup = WithRemotes(remotes);
  // An empty function means Consul is not configured. The component is then left out of the
  // answer: no "Consul" key, no error text, and the status stays OK.
  setup.consul = healthcheck::NewConsulHealthCheckService(
      healthcheck::AgentSelfFunc(), HCStatus::kWarn, healthcheck::testutil::Logs().log);
  RunningServer server(std::move(setup));
  Answer a = Send(server, "GET", "/api/v1/ready?pretty");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\n  \"status\": \"OK\",\n  \"health\": {\n    \"S3\": true,\n"
            "    \"errors\": []\n  }\n}\n");
}

// Traced on the fake clock: both checks run at 0 s, and at 9 s the cached results still serve, so
// each counter is 1. At exactly 10 s they have expired and both run again. S3 now fails, and since
// a failure is not cached, the next request at the same instant brings s3_calls to 3.
TEST(HttpServer, ReadinessAsksAgainOnlyAfterTenSeconds) {
  Remotes remotes;
  RunningServer server(WithRemotes(remotes));
  EXPECT_EQ(Send(server, "GET", "/api/v1/ready").status, 200);
  EXPECT_EQ(Send(server, "GET", "/app-healthcheck").status, 200);  // shares the S3 cache
  remotes.now_ns += std::chrono::nanoseconds(9s).count();
  EXPECT_EQ(Send(server, "GET", "/api/v1/ready").status, 200);
  EXPECT_EQ(remotes.consul_calls, 1);
  EXPECT_EQ(remotes.s3_calls, 1);

  remotes.now_ns += std::chrono::nanoseconds(1s).count();
  remotes.s3_up = false;
  EXPECT_EQ(Send(server, "GET", "/api/v1/ready").status, 504);
  EXPECT_EQ(remotes.consul_calls, 2);
  EXPECT_EQ(remotes.s3_calls, 2);
  EXPECT_EQ(Send(server, "GET", "/api/v1/ready").status, 504);
  EXPECT_EQ(remotes.s3_calls, 3) << "a failed check is asked again on every request";
}

TEST(HttpServer, CrashingHandlerAnswers500AndTheServerGoesOn) {
  Remotes remotes;
  RunningServer::Setup setup = WithRemotes(remotes);
  // The handlers throw a standard exception, an int and an error value, because the recovery has
  // to turn each kind into text; the int has none and is reported as "unknown exception".
  setup.routes = [](router::Router& r) {
    r.GET("/boom", [](router::Context&) -> errors::Error { throw std::runtime_error("boom"); });
    r.GET("/boom-int", [](router::Context&) -> errors::Error { throw 42; });
    r.GET("/boom-error", [](router::Context&) -> errors::Error {
      throw errors::Error::New("a thrown error value");
    });
    // Throws after a complete 200 answer has been prepared. The server must drop that answer and
    // its headers and send the plain 500 instead.
    r.GET("/half-written", [](router::Context& c) -> errors::Error {
      c.SetHeader("X-Partial", "yes");
      EXPECT_TRUE(c.JSON(200, "partial").ok());
      throw std::out_of_range("vector::at");
    });
  };
  RunningServer server(std::move(setup));
  const std::string k500 = "{\"code\":500,\"message\":\"Internal Server Error\"}\n";
  struct Case {
    std::string path;
    std::string error_text;
  };
  for (const Case& tc : std::vector<Case>{{"/boom", "boom"},
                                          {"/boom-int", "unknown exception"},
                                          {"/boom-error", "a thrown error value"},
                                          {"/half-written", "vector::at"}}) {
    SCOPED_TRACE(tc.path);
    // The printed text only grows, so its size before the request marks where this round's output
    // begins.
    const size_t printed_before = server.Printed().size();
    Answer a = Send(server, "GET", tc.path);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, k500);
    EXPECT_EQ(Header(a, "Content-Type"), "application/json");
    // Header() would hide a duplicate. For "/half-written" a count of 2 would mean the header set
    // by the handler survived next to that of the 500 answer.
    EXPECT_EQ(a.headers.count("Content-Type"), 1u);
    EXPECT_EQ(Header(a, "X-Partial"), "<none>");

    // The notice of the listening address may be printed late; the report is what follows it.
    std::string report = server.Printed().substr(printed_before);
    report.erase(0, report.find("[PANIC RECOVER]"));
    const std::string prefix = "[PANIC RECOVER] " + tc.error_text + " ";
    // rfind with position 0 matches at the very start or not at all, so this is a starts-with
    // test.
    EXPECT_EQ(report.rfind(prefix, 0), 0u) << report;
    EXPECT_EQ(report.back(), '\n');
    EXPECT_GT(report.size(), prefix.size() + 1) << "no stack dump";
    // The stack dump is cut at 4096 bytes and followed by one newline. For "/boom" the prefix has
    // 21 characters, so the report may have from 23 to 4118.
    EXPECT_LE(report.size(), prefix.size() + 4096 + 1);

    EXPECT_EQ(Send(server, "GET", "/healthCheck").status, 204);
  }
}

// Works without RunningServer, which expects listening to succeed. Building the server succeeds in
// both halves, even with null components; the port is not judged until Start, which returns the
// error instead of blocking.
TEST(HttpServer, PortInUseMakesStartReturnTheError) {
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in6 addr{};
  // Binding to port 0 lets the system pick a free port, and getsockname then tells which one. The
  // holder stays open during Start so that the port is really taken.
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin6_port);

  config::Config cfg;
  cfg.HTTP.Port = port;
  auto server = NewWithComponents(cfg, healthcheck::testutil::Logs().log, nullptr, nullptr);
  ASSERT_TRUE(server.ok());
  errors::Error err = (*server)->Start();
  EXPECT_EQ(err.text(), fmt::format("listen tcp :{}: bind: address already in use", port));
  ::close(holder);

  // Above 65535, the largest TCP port, so it has to be refused as it stands and not cut down to 16
  // bits.
  cfg.HTTP.Port = 70000;
  auto bad = NewWithComponents(cfg, healthcheck::testutil::Logs().log, nullptr, nullptr);
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ((*bad)->Start().text(), "listen tcp :70000: invalid port");
}

// Requests that no well-behaved client sends are answered or dropped, and the server goes on.
TEST(HttpServer, MalformedRequestsAreAnsweredCleanly) {
  Remotes remotes;
  RunningServer::Setup setup = WithRemotes(remotes);
  // 64 KiB. The 100 headers built below come to about 400 KB in total while each line stays near 4
  // KB, so that case exceeds the limit on the whole head and not through one oversized line.
  setup.options.max_request_head_bytes = 64 << 10;
  RunningServer server(std::move(setup));

  std::string many_headers = "GET /healthCheck HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 100; ++i)
    many_headers += fmt::format("X-H{}: {}\r\n", i, std::string(4000, 'v'));
  many_headers += "Connection: close\r\n\r\n";

  struct Case {
    std::string what;
    std::string request;
    std::string status_line;  // expected start of the answer; empty: the connection is dropped
  };
  // Requests the server would accept or could keep alive ask for "Connection: close", since
  // RawExchange reads until the connection ends. The binary row passes its length of 15 explicitly
  // because the bytes contain zeros, at which a plain C string would stop.
  const std::vector<Case> cases = {
      {"not http", "HELLO THERE\r\n\r\n", "HTTP/1.1 400"},
      {"no version", "GET /healthCheck\r\n\r\n", "HTTP/1.1 400"},
      {"HTTP/0.9: one line, no blank line", "GET /healthCheck\r\n", "HTTP/1.1 400"},
      {"unknown method", "BREW /healthCheck HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
       "HTTP/1.1 400"},
      {"target too long", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414"},
      {"header line too long",
       "GET /healthCheck HTTP/1.1\r\nX-Big: " + std::string(200000, 'b') + "\r\n\r\n",
       "HTTP/1.1 400"},
      {"request head over the byte limit", many_headers, "HTTP/1.1 400"},
      {"a range is ignored: the whole answer",
       "GET /api/v1/health HTTP/1.1\r\nRange: bytes=0-1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto r = RawExchange(server.Port(), tc.request);
    EXPECT_TRUE(r.closed_by_server);
    EXPECT_EQ(r.bytes.substr(0, tc.status_line.size()), tc.status_line) << r.bytes.substr(0, 200);
    // A new connection after each bad request shows that the server still serves.
    EXPECT_EQ(Send(server, "GET", "/healthCheck").status, 204);
  }
}

TEST(HttpServer, PipelinedRequestsAndBodies) {
  Remotes remotes;
  RunningServer server(WithRemotes(remotes));

  auto r = RawExchange(server.Port(),
                       "GET /healthCheck HTTP/1.1\r\nHost: a\r\n\r\n"
                       "GET /api/v1/health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // The first request does not ask to close, so both answers must arrive on one connection and in
  // the order of the requests.
  EXPECT_EQ(r.bytes.rfind("HTTP/1.1 204", 0), 0u) << r.bytes;
  size_t second = r.bytes.find("HTTP/1.1 200");
  // Must be fatal: it guarantees that bytes is long enough for the subtraction in the next check.
  ASSERT_NE(second, std::string::npos) << r.bytes;
  EXPECT_EQ(r.bytes.substr(r.bytes.size() - 3), "\"\"\n");

  // A body is never read: the answer says so and the connection ends, so the body's bytes are
  // not taken for a next request.
  r = RawExchange(server.Port(),
                  "POST /ping HTTP/1.1\r\nHost: a\r\nContent-Length: 41\r\n\r\n"
                  "GET /healthCheck HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(r.bytes.rfind("HTTP/1.1 405", 0), 0u) << r.bytes;
  EXPECT_NE(r.bytes.find("Connection: close\r\n"), std::string::npos) << r.bytes;
  // The search starts at 1 to skip the status line of the answer itself; any other match would be
  // a second answer.
  EXPECT_EQ(r.bytes.find("HTTP/1.1", 1), std::string::npos) << "body served as a request";
  EXPECT_TRUE(r.closed_by_server);
}

// A body framed two ways, or by an invalid length, is refused: otherwise its bytes could be served
// as a request of their own.
TEST(HttpServer, AmbiguousBodyLengthsAreRefusedAndTheConnectionClosed) {
  Remotes remotes;
  RunningServer server(WithRemotes(remotes));
  const std::string smuggled = "GET /healthCheck HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string head = "GET /api/v1/health HTTP/1.1\r\nHost: a\r\n";
  struct Case {
    std::string what;
    std::string framing;
  };
  // Every row puts a complete second request where the body would be. If the server settled on one
  // reading of the length, such as 0, it could answer that request too, and the search for a
  // second status line would find it.
  for (const Case& tc : std::vector<Case>{
           {"zero, then the smuggled length", "Content-Length: 0\r\nContent-Length: 41\r\n"},
           {"the same length twice", "Content-Length: 41\r\nContent-Length: 41\r\n"},
           {"a list of lengths", "Content-Length: 0, 41\r\n"},
           {"not a number", "Content-Length: 4l\r\n"},
           {"length and chunked", "Content-Length: 41\r\nTransfer-Encoding: chunked\r\n"},
       }) {
    SCOPED_TRACE(tc.what);
    auto r = RawExchange(server.Port(), fmt::format("{}{}\r\n{}", head, tc.framing, smuggled));
    EXPECT_EQ(r.bytes.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << r.bytes;
    EXPECT_NE(r.bytes.find("Connection: close\r\n"), std::string::npos) << r.bytes;
    EXPECT_EQ(r.bytes.find("HTTP/1.1", 1), std::string::npos) << "body served as a request";
    EXPECT_TRUE(r.closed_by_server);
  }
  // One zero length is no body: the next request on the connection is served.
  auto r = RawExchange(server.Port(), head + "Content-Length: 0\r\n\r\n" +
                                          "GET /healthCheck HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200", 0), 0u) << r.bytes;
  // The first request can only give the 200, so a 204 proves that the second one was read from the
  // same connection.
  EXPECT_NE(r.bytes.find("HTTP/1.1 204", 1), std::string::npos) << r.bytes;
}

TEST(HttpServer, SlowAndIdleClientsAreCutOffAndOthersServed) {
  Remotes remotes;
  RunningServer::Setup setup = WithRemotes(remotes);
  setup.options.worker_threads = 1;  // a slow client must not hold the only worker
  setup.options.request_head_deadline = 1s;
  RunningServer server(std::move(setup));

  // Idle: connects and sends nothing.
  int idle = testutil::Dial(server.Port());
  ASSERT_GE(idle, 0);
  // Waits up to 20 seconds by default, far beyond the one-second deadline, so a slow machine does
  // not fail the test.
  EXPECT_TRUE(testutil::ReadUntilClosed(idle).closed_by_server);
  ::close(idle);

  // Trickling: one header byte at a time, each within the read time-out, never finishing.
  int slow = testutil::Dial(server.Port());
  ASSERT_GE(slow, 0);
  // Written by the trickle thread and read here after the join. It stays false if all 200 bytes go
  // out without the server ending the connection.
  std::atomic<bool> cut_off{false};
  std::promise<void> started;
  // Between here and the join the test uses no fatal assertion: returning early would destroy a
  // joinable std::thread, which terminates the program.
  std::thread trickle([&] {
    testutil::SendAll(slow, "GET /healthCheck HTTP/1.1\r\nX-Slow: ");
    started.set_value();
    // At most 200 rounds of 100 ms, so about 20 seconds. With a head deadline of one second the
    // cut should come after roughly ten rounds.
    for (int i = 0; i < 200 && testutil::SendAll(slow, "a"); ++i) {
      pollfd p{slow, POLLIN, 0};
      // The poll is both the pause between bytes and the detector: the socket becomes readable
      // when the server answers or closes.
      if (::poll(&p, 1, 100) > 0) {
        cut_off = testutil::ReadUntilClosed(slow).closed_by_server;
        return;
      }
    }
  });
  started.get_future().wait();  // the trickle starts first
  EXPECT_EQ(Send(server, "GET", "/healthCheck").status, 204);
  EXPECT_EQ(Send(server, "GET", "/service-info").status, 200);  // on the only worker
  // Joined before the descriptor is closed, because the thread still sends and polls on it.
  trickle.join();
  ::close(slow);
  EXPECT_TRUE(cut_off);
}

}  // namespace
}  // namespace rc::http
