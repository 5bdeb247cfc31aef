// The HTTP face of the Consul agent stand-in (cpp-httplib), bound to 127.0.0.1.
//
// Consul routes: GET /v1/catalog/datacenters, GET /v1/catalog/service/:name (dc, tag, filter),
// GET /v1/health/service/:name (dc, tag, filter, passing), PUT /v1/catalog/register,
// PUT /v1/catalog/deregister, PUT /v1/agent/service/register, PUT /v1/agent/service/deregister/:id,
// GET /v1/agent/self.
//
// ACLs (when a token is configured): the token comes from "X-Consul-Token", "Authorization:
// Bearer" or ?token=. An unknown token gets 403 "ACL not found" everywhere; no token (anonymous)
// gets 403 "Permission denied" for writes and agent/self, and empty lists (with
// "X-Consul-Results-Filtered-By-ACLs: true") for catalogue and health reads.
//
// Test routes (no token needed):
//   GET /v1/internal-test/stats            {"requests": {"GET /v1/...": n}, "deregistrations":
//   [...],
//                                           "registrations": [bodies], "services": [...]}
//   PUT /v1/internal-test/datacenter/:dc?reachable=false|true
//   PUT /v1/internal-test/fault            {"delay_ms": n, "status": code, "body": "...",
//                                          "path": "/v1/..."}: every Consul route whose path
//                                          starts with "path" (all when empty) waits delay_ms,
//                                          then answers status/body when status is not 0;
//                                          {} clears it.
#pragma once

#include <httplib.h>

#include <mutex>

#include "testing/consul_standin/agent.h"

namespace rc::standin {

class Server {
 public:
  explicit Server(Agent& agent);
  // Binds 127.0.0.1:port (0 = any free port); returns the port or -1.
  int Bind(int port);
  void Listen();  // blocks until Stop
  void Stop();

 private:
  enum class Auth { kOk, kAnonymous, kUnknown };
  Auth Authenticate(const httplib::Request& req) const;
  void Routes();

  Agent& agent_;
  httplib::Server http_;
  std::mutex fault_mu_;
  int fault_delay_ms_ = 0;
  int fault_status_ = 0;
  std::string fault_body_;
  std::string fault_path_;
};

}  // namespace rc::standin
