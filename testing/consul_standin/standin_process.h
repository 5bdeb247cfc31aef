// Runs the Consul agent stand-in (consul_standin) as a child process for tests.
#pragma once

#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/libs/errors/errors.h"

namespace rc::standin {

class StandinProcess {
 public:
  // Starts consul_standin with --port 0 and the given extra arguments and waits (up to 10 s)
  // for the port it prints.
  static errors::Result<std::unique_ptr<StandinProcess>> Start(std::vector<std::string> args = {});
  // Stops the process (SIGTERM, then SIGKILL after 5 s) and reaps it.
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;

  // GET /v1/internal-test/stats; null on failure.
  nlohmann::json Stats() const;
  // Times "METHOD /path" was asked (from Stats).
  int Requests(const std::string& key) const;
  // Catalogue deregistrations received so far (from Stats).
  nlohmann::json Deregistrations() const;
  // Sends a request with an optional JSON body and token; returns the status (-1 on failure)
  // and stores the body in `answer` when given.
  int Call(const std::string& method, const std::string& path, const std::string& body = "",
           const std::string& token = "", std::string* answer = nullptr) const;

  // SIGTERM and wait: the agent is gone afterwards (the port refuses connections).
  void Stop();

 private:
  StandinProcess(pid_t pid, int port) : pid_(pid), port_(port) {}
  pid_t pid_;
  int port_;
};

}  // namespace rc::standin
