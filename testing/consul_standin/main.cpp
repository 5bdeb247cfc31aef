// consul_standin: a Consul agent stand-in for tests and the demo, on 127.0.0.1.
//
//   consul_standin [--port N] [--dc NAME] [--datacenters a,b] [--unreachable b]
//                  [--node NAME] [--acl-token TOKEN]
//
// Prints the bound port on the first line of standard output, then serves until SIGTERM or
// SIGINT.
#include <curl/curl.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "testing/consul_standin/agent.h"
#include "testing/consul_standin/server.h"

namespace {

std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

int Usage() {
  std::fprintf(stderr,
               "usage: consul_standin [--port N] [--dc NAME] [--datacenters a,b] "
               "[--unreachable b] [--node NAME] [--acl-token TOKEN]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  rc::standin::Options opts;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string val = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      long p = std::strtol(val.c_str(), &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return Usage();
      port = static_cast<int>(p);
    } else if (arg == "--dc") {
      opts.datacenter = val;
    } else if (arg == "--datacenters") {
      opts.datacenters = SplitList(val);
    } else if (arg == "--unreachable") {
      for (const auto& dc : SplitList(val)) opts.unreachable.insert(dc);
    } else if (arg == "--node") {
      opts.node = val;
    } else if (arg == "--acl-token") {
      opts.acl_token = val;
    } else {
      return Usage();
    }
  }

  // Signals are taken by one waiting thread; every other thread blocks them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  rc::standin::Agent agent(opts);
  rc::standin::Server server(agent);
  int bound = server.Bind(port);
  if (bound < 0) {
    std::fprintf(stderr, "consul_standin: cannot bind 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("%d\n", bound);
  std::fflush(stdout);

  agent.Start();
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    server.Stop();
  });
  server.Listen();
  // Listen also ends when the server fails; make the waiter return in that case too.
  kill(getpid(), SIGTERM);
  waiter.join();
  agent.Stop();
  curl_global_cleanup();
  return 0;
}
