// platform_standin: the local stand-in of the platform's records, key management and event
// services (see standin.h), as a process for demos and scripts.
//
//   platform_standin [--port N] [--admin-port N] [--config FILE] [--tasks FILE]
//                    [--state-file FILE] [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]
//
// Ports default to 0 (any free port); --admin-port -1 turns the admin HTTP interface off. Once
// serving it prints "grpc_port=<n>" and "admin_port=<n>" lines to standard output. --state-file
// is rewritten with the whole state after every change. SIGINT or SIGTERM stop it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "testing/platform_standin/admin.h"
#include "testing/platform_standin/json.h"
#include "testing/platform_standin/standin.h"

namespace {

int usage(const std::string& complaint) {
  std::cerr
      << "platform_standin: " << complaint << "\n"
      << "usage: platform_standin [--port N] [--admin-port N] [--config FILE] [--tasks FILE]\n"
      << "         [--state-file FILE] [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]\n";
  return 2;
}

bool ParsePort(const std::string& text, int min, int* out) {
  try {
    size_t used = 0;
    int v = std::stoi(text, &used);
    if (used != text.size() || v < min || v > 65535) return false;
    *out = v;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

rc::errors::Result<nlohmann::json> ReadJson(const std::string& path) {
  std::ifstream in(path);
  if (!in) return rc::errors::Error::New("open " + path + ": cannot read");
  std::stringstream ss;
  ss << in.rdbuf();
  auto json = nlohmann::json::parse(ss.str(), nullptr, false);
  if (json.is_discarded()) return rc::errors::Error::New(path + ": not valid JSON");
  return json;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "-h" || name == "--help") {
      usage("help");
      return 0;
    }
    static const char* known[] = {"--port",       "--admin-port", "--config",  "--tasks",
                                  "--state-file", "--tls-cert",   "--tls-key", "--tls-client-ca"};
    bool ok = false;
    for (const char* k : known) ok = ok || name == k;
    if (!ok) return usage("unknown option " + name);
    if (i + 1 >= argc) return usage("option " + name + " needs a value");
    args[name] = argv[++i];
  }

  rc::platform_standin::Options options;
  int adminPort = 0;
  if (args.count("--port") && !ParsePort(args["--port"], 0, &options.Port)) {
    return usage("bad --port " + args["--port"]);
  }
  if (args.count("--admin-port") && !ParsePort(args["--admin-port"], -1, &adminPort)) {
    return usage("bad --admin-port " + args["--admin-port"]);
  }
  if (args.count("--tls-cert") || args.count("--tls-key") || args.count("--tls-client-ca")) {
    if (!args.count("--tls-cert") || !args.count("--tls-key")) {
      return usage("TLS needs both --tls-cert and --tls-key");
    }
    options.TLS = std::make_shared<rc::platform_standin::TLSFiles>(rc::platform_standin::TLSFiles{
        args["--tls-cert"], args["--tls-key"],
        args.count("--tls-client-ca") ? args["--tls-client-ca"] : ""});
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto standin = rc::platform_standin::Standin::Start(options);
  if (!standin.ok()) {
    std::cerr << "platform_standin: " << standin.error().text() << "\n";
    return 1;
  }
  auto& s = **standin;

  for (const char* file : {"--config", "--tasks"}) {
    if (!args.count(file)) continue;
    auto json = ReadJson(args[file]);
    if (!json.ok()) {
      std::cerr << "platform_standin: " << json.error().text() << "\n";
      return 1;
    }
    rc::errors::Error err;
    if (std::string(file) == "--config") {
      err = rc::platform_standin::ApplyConfig(s, *json);
    } else {
      auto tasks = rc::platform_standin::QueuedTasksFromJson(*json);
      if (tasks.ok()) {
        for (auto& t : *tasks) s.Enqueue(std::move(t));
      } else {
        err = tasks.error();
      }
    }
    if (!err.ok()) {
      std::cerr << "platform_standin: " << args[file] << ": " << err.text() << "\n";
      return 1;
    }
  }

  std::string stateFile = args.count("--state-file") ? args["--state-file"] : "";
  std::mutex stateMu;
  auto writeState = [&] {
    if (stateFile.empty()) return;
    std::lock_guard lock(stateMu);
    std::string tmp = stateFile + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << s.State().dump(2) << "\n";
    }
    std::rename(tmp.c_str(), stateFile.c_str());
  };
  s.OnChange(writeState);
  writeState();

  std::unique_ptr<rc::platform_standin::AdminServer> admin;
  if (adminPort >= 0) {
    auto a = rc::platform_standin::AdminServer::Start(s, adminPort);
    if (!a.ok()) {
      std::cerr << "platform_standin: " << a.error().text() << "\n";
      return 1;
    }
    admin = std::move(*a);
  }

  std::cout << "grpc_port=" << s.Port() << "\n"
            << "admin_port=" << (admin ? admin->Port() : -1) << "\n"
            << std::flush;  // the caller waits for these lines

  int sig = 0;
  sigwait(&signals, &sig);
  if (admin) admin->Stop();
  s.OnChange(nullptr);
  s.Shutdown();
  writeState();
  return 0;
}
