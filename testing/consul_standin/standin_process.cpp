#include "testing/consul_standin/standin_process.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/libs/posix/unique_fd.h"

extern char** environ;

namespace rc::standin {
namespace {

bool WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

errors::Result<std::unique_ptr<StandinProcess>> StandinProcess::Start(
    std::vector<std::string> args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errors::Error::New("pipe failed");
  posix::UniqueFd read_end(fds[0]);
  posix::UniqueFd write_end(fds[1]);
  std::vector<std::string> argv_s = {RC_CONSUL_STANDIN_PATH, "--port", "0"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_s.size() + 1);
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (rc != 0) {
    return errors::Error::New(std::string("spawn ") + RC_CONSUL_STANDIN_PATH + " failed");
  }

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{read_end.get(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    ssize_t n = read(read_end.get(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  read_end.reset();
  int port = 0;
  std::from_chars(line.data(), line.data() + line.size(), port);  // no number: 0, refused below
  if (port <= 0) {
    kill(pid, SIGKILL);
    WaitExit(pid, std::chrono::seconds(5));
    return errors::Error::New("consul_standin did not report its port");
  }
  return std::unique_ptr<StandinProcess>(new StandinProcess(pid, port));
}

StandinProcess::~StandinProcess() { Stop(); }

void StandinProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!WaitExit(pid_, std::chrono::seconds(5))) {
    kill(pid_, SIGKILL);
    WaitExit(pid_, std::chrono::seconds(5));
  }
  pid_ = -1;
}

std::string StandinProcess::address() const { return "127.0.0.1:" + std::to_string(port_); }

int StandinProcess::Call(const std::string& method, const std::string& path,
                         const std::string& body, const std::string& token,
                         std::string* answer) const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(10);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("X-Consul-Token", token);
  if (method != "GET" && method != "PUT") return -1;
  httplib::Result res =
      method == "GET" ? cli.Get(path, headers) : cli.Put(path, headers, body, "application/json");
  if (!res) return -1;
  if (answer != nullptr) *answer = res->body;
  return res->status;
}

nlohmann::json StandinProcess::Stats() const {
  std::string body;
  if (Call("GET", "/v1/internal-test/stats", "", "", &body) != 200) return nullptr;
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

int StandinProcess::Requests(const std::string& key) const {
  auto s = Stats();
  if (!s.is_object()) return -1;
  return s["requests"].value(key, 0);
}

nlohmann::json StandinProcess::Deregistrations() const {
  auto s = Stats();
  if (!s.is_object()) return nullptr;
  return s["deregistrations"];
}

}  // namespace rc::standin
