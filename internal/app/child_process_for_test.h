// Test helper: runs a program as a child process with a given environment, output to files.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/libs/posix/unique_fd.h"
#include "platform/libs/s3/s3.h"

namespace rc::app::testing {

// The variable's value, empty when unset.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The test S3 server named by RC_TEST_S3_ENDPOINT, RC_TEST_S3_ACCESS_KEY and
// RC_TEST_S3_SECRET_KEY; the empty string when any of them is unset.
struct TestS3 {
  std::string endpoint, access_key, secret_key;
  static constexpr const char* kMissing =
      "RC_TEST_S3_ENDPOINT, RC_TEST_S3_ACCESS_KEY and RC_TEST_S3_SECRET_KEY must name the "
      "test S3 server (source testing/servers.sh and run start_test_servers)";
  bool complete() const { return !endpoint.empty() && !access_key.empty() && !secret_key.empty(); }
  // A client's options for this server, the rest as s3::Options has them.
  s3::Options ClientOptions() const {
    s3::Options o;
    o.endpoint = endpoint;
    o.access_key = access_key;
    o.secret_key = secret_key;
    return o;
  }
};
inline TestS3 TestS3FromEnvironment() {
  return {Env("RC_TEST_S3_ENDPOINT"), Env("RC_TEST_S3_ACCESS_KEY"), Env("RC_TEST_S3_SECRET_KEY")};
}

// The full path of program found through PATH, or "" when it is not there.
inline std::string Which(const std::string& program) {
  std::istringstream path(Env("PATH"));
  for (std::string dir; std::getline(path, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = (std::filesystem::path(dir) / program).string();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Writes data to path, creating the directories on the way.
inline void WriteFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A port nothing listens on right now, for a server that the test starts later and that binds
// the wildcard address. It is drawn below the kernel's ephemeral range: a port the kernel handed
// out would be free again once closed, and any outgoing connection (of this test, or of a test
// beside it) could take it as its local port before the server binds, which then fails with
// "address already in use".
inline int FreePort() {
  int ephemeralLow = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  const int low = 10000;
  const int high = std::max(low + 1000, ephemeralLow);  // a narrowed range still leaves room
  std::random_device seed;
  std::mt19937 gen(seed());
  std::uniform_int_distribution<int> pick(low, high - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(gen);
    const posix::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return port;
  }
  return 0;  // the caller's server then fails to start, and says so
}

// Where the service under test finds its peers, all on 127.0.0.1.
struct ServicePeers {
  std::string grpc;  // records, key and event services (one stand-in serves all three)
  std::string s3_endpoint, s3_access_key, s3_secret_key, s3_bucket;
  std::string working_dir;
  int http_port = 0;
};

// A complete environment for the service: one task at a time, plain gRPC and S3, no old storage,
// no Consul, debug logging, this process's PATH. Tests change what they exercise with overrides.
inline std::vector<std::string> ServiceEnvironment(
    const ServicePeers& peers, const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> env = {
      {"MAX_TASKS_PROCESSING_COUNT", "1"},
      {"SCANNING_FOR_NEW_TASKS_TIME_SEC", "1"},
      {"CLEANING_TIME_SEC", "60"},
      {"SUPPORT_ENCRYPTED_RECORDS", "false"},
      {"WORKING_DIR", peers.working_dir},
      {"NET_INTERFACE_NAME", "lo"},
      {"USE_NET_INTERFACE_LISTENERS", "false"},
      {"HTTP_HOST", "127.0.0.1"},
      {"HTTP_PORT", std::to_string(peers.http_port)},
      {"GRPC_DEFAULT_TIMEOUT_SEC", "5"},
      {"GRPC_CLIENTS_POOL_CAPACITY", "1"},
      {"VAZUREZA_GW_ADDRESSES", peers.grpc},
      {"VAZUREZA_GW_USE_TLS", "false"},
      {"KMS_ADDRESSES", peers.grpc},
      {"EVENT_SERVICE_ADDRESSES", peers.grpc},
      {"S3_API_URL", peers.s3_endpoint},
      {"S3_ACCESS_KEY", peers.s3_access_key},
      {"S3_SECRET_KEY", peers.s3_secret_key},
      {"S3_BUCKET_NAME", peers.s3_bucket},
      {"S3_SAVE_ATTEMPTS", "3"},
      {"S3_USE_SSL", "false"},
      {"S3_INSECURE_SKIP_VERIFY", "false"},
      {"S3_OLD_API_URL", ""},
      {"CONSUL_ENABLED", "false"},
      {"CONSUL_AGENT_HTTP_ADDR", ""},
      {"CONSUL_TOKEN", ""},
      {"CONSUL_SERVICE_GROUP", "record-converter"},
      {"CONSUL_SERVICE_CHECK_PROTOCOL", "http"},
      {"CONSUL_SERVICE_CHECK_ENDPOINT", "/healthCheck"},
      {"LOG_LEVEL", "debug"},
      {"IS_ON_CLOUD", "false"},
      {"PATH", Env("PATH")},
  };
  for (const auto& [k, v] : overrides) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(fmt::format("{}={}", k, v));
  return out;
}

struct Child {
  pid_t pid = -1;
  std::string out_path, err_path;
  pid_t group = -1;  // its own process group, when started with one
};

// Starts argv[0] (a path) with exactly env as its environment; stdin is /dev/null, stdout and
// stderr go to the two files. Signals blocked in the caller are unblocked in the child. With
// ownGroup the child leads a process group of its own (see KillGroup).
inline Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outPath, const std::string& errPath, bool ownGroup = false) {
  Child c{-1, outPath, errPath, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  if (posix_spawn(&c.pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data()) != 0) c.pid = -1;
  if (ownGroup && c.pid > 0) c.group = c.pid;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return c;
}

// Waits up to timeout for the child to end; its wait status, or nullopt when still running.
inline std::optional<int> WaitFor(const Child& c, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(c.pid, &status, WNOHANG);
    if (r == c.pid) return status;
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Ends a child that is still running (SIGKILL) and reaps it.
inline void Kill(Child& c) {
  if (c.pid <= 0) return;
  if (!WaitFor(c, std::chrono::milliseconds(0))) {
    ::kill(c.pid, SIGKILL);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
  }
  c.pid = -1;
}

// Ends whatever is left of the child's process group (the child and anything it started).
inline void KillGroup(Child& c) {
  if (c.group > 0) ::kill(-c.group, SIGKILL);
  c.group = -1;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a command to its end and returns (exit status or -1, standard output).
inline std::pair<int, std::string> RunCommand(const std::vector<std::string>& argv,
                                              const std::string& scratch) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<std::string> resolved = argv;
  if (resolved[0].find('/') == std::string::npos) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
      if (::access((dir + resolved[0]).c_str(), X_OK) == 0) {
        resolved[0] = dir + resolved[0];
        break;
      }
    }
  }
  Child c = Spawn(resolved, env, scratch + ".out", scratch + ".err");
  if (c.pid < 0) return {-1, ""};
  auto status = WaitFor(c, std::chrono::minutes(5));
  if (!status) {
    Kill(c);
    return {-1, ""};
  }
  int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return {code, Slurp(scratch + ".out")};
}

}  // namespace rc::app::testing
