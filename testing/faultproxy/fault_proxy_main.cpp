// The fault proxy as a program, for benchmarks that put storage far away:
//
//   fault_proxy --upstream HOST:PORT [--throttle BYTES_PER_SEC] [--delay-ms MS] [--log FILE]
//
// Listens on a free port of 127.0.0.1, prints "endpoint=127.0.0.1:<port>" on standard output once
// it accepts connections, and forwards every connection to HOST:PORT with the throttle (per
// connection and direction) and the delay (each way) until SIGINT or SIGTERM. With --log, every
// request a client sends and every connection's end are written there (fault_proxy.h), and at
// the end "total <bytes to server> <bytes to client> <connections>".
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testing/faultproxy/fault_proxy.h"

int main(int argc, char** argv) {
  std::string upstream;
  int64_t throttle = 0;
  int64_t delay_ms = 0;
  std::string log_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--upstream") {
      upstream = value;
    } else if (flag == "--throttle") {
      throttle = std::strtoll(value, nullptr, 10);
    } else if (flag == "--delay-ms") {
      delay_ms = std::strtoll(value, nullptr, 10);
    } else if (flag == "--log") {
      log_path = value;
    } else {
      std::fprintf(stderr, "fault_proxy: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (upstream.empty() || argc % 2 == 0) {
    std::fprintf(stderr,
                 "usage: fault_proxy --upstream HOST:PORT [--throttle BYTES_PER_SEC] "
                 "[--delay-ms MS] [--log FILE]\n");
    return 2;
  }
  // Blocked before any thread starts, so that every thread leaves them to sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::FILE* log = nullptr;
  if (!log_path.empty()) {
    log = std::fopen(log_path.c_str(), "w");
    if (log == nullptr) {
      std::perror(("fault_proxy: " + log_path).c_str());
      return 1;
    }
  }
  int status = 0;
  {  // the proxy ends (its connections logging their ends) before the log closes
    auto proxy = rc::faultproxy::FaultProxy::Start(upstream);
    if (!proxy.ok()) {
      std::fprintf(stderr, "fault_proxy: %s\n", proxy.error().text().c_str());
      if (log != nullptr) std::fclose(log);
      return 1;
    }
    (*proxy)->SetThrottle(throttle);
    (*proxy)->SetDelay(std::chrono::milliseconds(delay_ms));
    (*proxy)->SetRequestLog(log);
    std::printf("endpoint=%s\n", (*proxy)->endpoint().c_str());
    std::fflush(stdout);
    int sig = 0;
    if (sigwait(&stop, &sig) != 0) status = 1;
    if (log != nullptr) {
      std::fprintf(log, "total %lld %lld %d\n", static_cast<long long>((*proxy)->bytes_to_server()),
                   static_cast<long long>((*proxy)->bytes_to_client()), (*proxy)->connections());
    }
  }
  if (log != nullptr) std::fclose(log);
  return status;
}
