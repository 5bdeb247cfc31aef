// Many clients at once: every request is answered right, crashes included, and the health
// caches are shared safely.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/record_converter/http/server.h"
#include "internal/record_converter/http/server_for_test.h"
#include "tools/pkg/healthCheck/consul_health_check.h"
#include "tools/pkg/healthCheck/s3_health_check.h"

// libcpp-httplib is not built for ThreadSanitizer: the guard of its function-local statics
// (the set of request methods, first filled by whichever request comes first) is invisible to
// it, so reads of those statics from other threads look like races. Interceptor calls made from
// inside that library are ignored; our own code, handlers included, stays fully checked.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name is the sanitizer runtime's own hook.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}

namespace rc::http {
namespace {

using namespace std::chrono_literals;
using healthcheck::HCStatus;
using testutil::RunningServer;

// Holds back whoever waits until it is opened (a storage that does not answer).
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An S3 component whose check waits at the gate and counts how many checks began.
std::shared_ptr<healthcheck::MonitoredService> SilentStorage(Gate& gate, std::atomic<int>& began,
                                                             logger::SugaredLogger log) {
  return healthcheck::NewS3HealthCheckService(
      [&gate, &began] {
        ++began;
        gate.Wait();
        return true;
      },
      HCStatus::kFail, std::move(log));
}

// Waits (generously) until the counter reaches n.
bool Reaches(const std::atomic<int>& counter, int n) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (counter.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Both ends of every test connection live in this process: allow as many as the system does.
void RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// A connection to the server from the given loopback source address; -1 on failure.
int DialFrom(const char* source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the head of an answer on fd; empty when none came.
std::string ReadAnswerHead(int fd) {
  std::string answer;
  char buf[4096];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return "";
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return "";
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

// Sends one keep-alive request on fd and reads its answer's head; empty when none came.
std::string Exchange(int fd, const std::string& target) {
  if (!testutil::SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n")) return "";
  return ReadAnswerHead(fd);
}

TEST(HttpServerConcurrency, ManyClientsAtOnce) {
  std::atomic<int> consul_calls{0};
  std::atomic<int> s3_calls{0};
  healthcheck::testutil::Logs logs;
  RunningServer::Setup setup;
  setup.consul = healthcheck::NewConsulHealthCheckService(
      [&]() -> errors::Error {
        ++consul_calls;
        std::this_thread::sleep_for(2ms);
        return errors::Error::New("agent down");  // never cached: asked on every request
      },
      HCStatus::kWarn, logs.log);
  setup.s3 = healthcheck::NewS3HealthCheckService(
      [&] {
        ++s3_calls;
        std::this_thread::sleep_for(2ms);
        return true;
      },
      HCStatus::kFail, logs.log);
  setup.options.worker_threads = 8;
  setup.routes = [](router::Router& r) {
    r.GET("/boom", [](router::Context&) -> errors::Error { throw std::runtime_error("boom"); });
  };
  RunningServer server(std::move(setup));

  struct Probe {
    std::string method;
    std::string target;
    int status;
  };
  const std::vector<Probe> probes = {
      {"GET", "/api/v1/ready", 200},
      {"GET", std::string("/ping?service_node_id=") + testutil::kNodeID, 204},
      {"GET", "/ping?service_node_id=x", 400},
      {"GET", "/boom", 500},
      {"GET", "/nothing", 404},
      {"POST", "/healthCheck", 405},
      {"GET", "/app-healthcheck", 200},
  };
  constexpr int kThreads = 12;
  constexpr int kRounds = 10;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  clients.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      auto client = server.Client();
      client->set_keep_alive(t % 2 == 0);  // half reuse their connection
      for (int i = 0; i < kRounds; ++i) {
        const Probe& p = probes[(t + i) % probes.size()];
        httplib::Request req;
        req.method = p.method;
        req.path = p.target;
        auto res = client->send(req);
        if (!res || res->status != p.status) ++wrong;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(consul_calls, 0);
  EXPECT_GT(s3_calls, 0);
}

TEST(HttpServerConcurrency, ShutdownEndsIdleKeepAliveConnections) {
  auto server = std::make_unique<RunningServer>(RunningServer::Setup{});
  int fd = testutil::Dial(server->Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testutil::SendAll(fd, "GET /healthCheck HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string answer;
  char buf[1024];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    answer.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 204", 0), 0u) << answer;
  EXPECT_NE(answer.find("Keep-Alive:"), std::string::npos) << answer;

  // The connection now idles in keep-alive; shutting down must end it rather than wait.
  std::thread stopper([&] { server.reset(); });
  auto r = testutil::ReadUntilClosed(fd);
  stopper.join();
  ::close(fd);
  EXPECT_EQ(r.bytes, "");
  EXPECT_TRUE(r.closed_by_server);
}

TEST(HttpServerConcurrency, LivenessAnswersWhileIdleSlowAndStuckClientsAreHeld) {
  RaiseDescriptorLimit();
  Gate storage;
  std::atomic<int> checks{0};
  healthcheck::testutil::Logs logs;
  RunningServer::Setup setup;
  setup.s3 = SilentStorage(storage, checks, logs.log);
  setup.options.worker_threads = 4;
  setup.options.max_connections_per_peer = 100000;  // every client here is 127.0.0.1
  RunningServer server(std::move(setup));

  // Readiness requests stuck on the silent storage, more of them than there are workers.
  constexpr int kStuck = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> stuck;
  stuck.reserve(kStuck);
  for (int i = 0; i < kStuck; ++i) {
    stuck.emplace_back([&] {
      auto res = server.Client()->Get("/api/v1/ready");
      if (res && res->status == 200) ++ready;
    });
  }
  ASSERT_TRUE(Reaches(checks, 4)) << "every worker waits on the storage";

  // Idle connections, and slow ones that send a header byte now and then but never finish.
  std::vector<int> idle, slow;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(testutil::Dial(server.Port()));
    ASSERT_GE(idle.back(), 0);
  }
  for (int i = 0; i < 64; ++i) {
    slow.push_back(testutil::Dial(server.Port()));
    ASSERT_GE(slow.back(), 0);
    testutil::SendAll(slow.back(), "GET /api/v1/ready HTTP/1.1\r\nX-Slow: ");
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (int fd : slow) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(50ms);
    }
  });

  // Liveness answers all the same: on a kept-alive connection and on new ones.
  const std::vector<std::pair<std::string, int>> liveness = {
      {std::string("/ping?service_node_id=") + testutil::kNodeID, 204},
      {"/healthCheck", 204},
      {"/api/v1/health", 200}};
  auto kept = server.Client();
  kept->set_keep_alive(true);
  for (int round = 0; round < 10; ++round) {
    for (const auto& [path, status] : liveness) {
      SCOPED_TRACE(path);
      auto res = kept->Get(path);
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_EQ(res->status, status);
      auto fresh = server.Client()->Get(path);
      ASSERT_TRUE(fresh) << httplib::to_string(fresh.error());
      EXPECT_EQ(fresh->status, status);
    }
  }

  trickling = false;
  trickle.join();
  storage.Open();
  for (auto& t : stuck) t.join();
  EXPECT_EQ(ready, kStuck) << "the queued readiness requests are answered once the storage is";
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
}

TEST(HttpServerConcurrency, PerPeerCapClosesThePeersOldestWaitingConnection) {
  Gate storage;
  std::atomic<int> checks{0};
  healthcheck::testutil::Logs logs;
  RunningServer::Setup setup;
  setup.s3 = SilentStorage(storage, checks, logs.log);
  setup.options.max_connections_per_peer = 3;
  RunningServer server(std::move(setup));
  const int port = server.Port();

  // Three kept-alive connections, answered in this order: the first waits longest.
  int a = testutil::Dial(port), b = testutil::Dial(port), c = testutil::Dial(port);
  for (int fd : {a, b, c}) ASSERT_EQ(Exchange(fd, "/healthCheck").rfind("HTTP/1.1 204", 0), 0u);

  // A fourth from the same address is served; the first is closed to make room.
  int d = testutil::Dial(port);
  EXPECT_EQ(Exchange(d, "/healthCheck").rfind("HTTP/1.1 204", 0), 0u);
  auto first = testutil::ReadUntilClosed(a, 10s);
  EXPECT_TRUE(first.closed_by_server);
  EXPECT_EQ(first.bytes, "");
  for (int fd : {b, c}) EXPECT_EQ(Exchange(fd, "/healthCheck").rfind("HTTP/1.1 204", 0), 0u);

  // Another address has a cap of its own.
  int other = DialFrom("127.0.0.2", port);
  ASSERT_GE(other, 0);
  EXPECT_EQ(Exchange(other, "/healthCheck").rfind("HTTP/1.1 204", 0), 0u);
  EXPECT_EQ(Exchange(b, "/healthCheck").rfind("HTTP/1.1 204", 0), 0u);

  // With every connection of the address busy in a handler, a further one is refused.
  for (int fd : {b, c, d}) {
    ASSERT_TRUE(testutil::SendAll(fd, "GET /api/v1/ready HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  ASSERT_TRUE(Reaches(checks, 3));
  int refused = testutil::Dial(port);
  auto r = testutil::ReadUntilClosed(refused, 10s);
  EXPECT_TRUE(r.closed_by_server);
  EXPECT_EQ(r.bytes, "");
  storage.Open();
  for (int fd : {b, c, d}) EXPECT_EQ(ReadAnswerHead(fd).rfind("HTTP/1.1 200", 0), 0u);
  for (int fd : {a, b, c, d, other, refused}) ::close(fd);
}

TEST(HttpServerConcurrency, TotalCapClosesTheOldestWaitingConnectionOfAnyPeer) {
  RunningServer::Setup setup;
  setup.options.max_connections = 3;
  RunningServer server(std::move(setup));
  const int port = server.Port();

  // Three peers, one connection each, answered in this order: the first waits longest.
  std::vector<int> fds;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    fds.push_back(DialFrom(source, port));
    ASSERT_GE(fds.back(), 0);
    ASSERT_EQ(Exchange(fds.back(), "/healthCheck").rfind("HTTP/1.1 204", 0), 0u);
  }
  // A fourth peer is served; the oldest waiting connection, another peer's, makes room.
  int newcomer = DialFrom("127.0.0.5", port);
  EXPECT_EQ(Exchange(newcomer, "/healthCheck").rfind("HTTP/1.1 204", 0), 0u);
  EXPECT_TRUE(testutil::ReadUntilClosed(fds[0], 10s).closed_by_server);
  for (size_t i = 1; i < fds.size(); ++i) {
    EXPECT_EQ(Exchange(fds[i], "/healthCheck").rfind("HTTP/1.1 204", 0), 0u) << i;
  }
  for (int fd : fds) ::close(fd);
  ::close(newcomer);
}

}  // namespace
}  // namespace rc::http
