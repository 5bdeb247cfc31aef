// The instance's HTTP endpoints, on every interface at HTTP_PORT:
//
//   GET /healthCheck      204, no body
//   GET /app-healthcheck  200 "" when the S3 storage is reachable, else 500 with the error's text
//                         as a JSON string ("s3 connection failed", "component not initialized")
//   GET /service-info     200 with the ServiceInfo of LARQ_RECORD_CONVERTER_VERSION
//   GET /ping             204 when the query's service_node_id equals this instance's node ID,
//                         else 400 "service_node_id is not equal to executed one in this instance"
//   GET /api/v1/health    200 ""
//   GET /api/v1/ready     200 or 504 with the readiness answer (components Consul "WARN", S3
//   "FAIL")
//
// Other paths answer 404 {"code":404,"message":"Method not found"}; these paths asked with another
// method answer 405 {"message":"Method Not Allowed"} with "Allow: OPTIONS, GET", and OPTIONS 204
// with that header. A handler that throws answers 500 {"code":500,"message":"Internal Server
// Error"}, its crash report goes to standard output, and the server goes on serving. JSON answers
// end with a line feed; "?pretty" indents them. /healthCheck, /ping and /api/v1/health answer from
// the router's event loop, so readiness requests waiting on a silent storage or Consul never
// delay them.
#pragma once

#include <memory>

#include "config/config.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/logger/logger.h"
#include "platform/libs/router/router.h"
#include "tools/pkg/healthCheck/extended_health_check.h"
#include "tools/pkg/healthCheck/monitored_service.h"

namespace rc::consul {
class Consul;  // tools/pkg/consul
}  // namespace rc::consul
namespace rc::s3 {
class Client;  // platform/libs/s3
}  // namespace rc::s3

namespace rc::http {

class Server {
 public:
  // Use New.
  Server(const config::Config& config, std::unique_ptr<router::Router> router,
         logger::SugaredLogger logger);

  // Listens on every interface at HTTP_PORT and serves until serving fails; returns that failure,
  // for example "listen tcp :8080: bind: address already in use". Does not return otherwise.
  errors::Error Start();

  // Start in steps, for callers that need the bound port before serving (HTTP_PORT 0 picks one).
  errors::Error Listen();
  int Port() const { return router_->Port(); }
  errors::Error Serve();
  // Serve returns. Not used by the service, whose server runs until the process ends.
  void Shutdown();

  // For adding routes before serving.
  router::Router& Router() { return *router_; }

 private:
  const config::Config& config_;
  std::unique_ptr<router::Router> router_;
  logger::SugaredLogger logger_;
};

// Builds the server: the S3 component (error status "FAIL") on the current S3 client and the
// Consul component (error status "WARN") on the Consul wrapper, either of which may be null (Consul
// disabled, no client), the aggregator over them in the order Consul, S3, the not-found handler,
// crash recovery and the six routes. Never fails today. `config` must outlive the server.
errors::Result<std::unique_ptr<Server>> New(const config::Config& config,
                                            logger::SugaredLogger logger,
                                            std::shared_ptr<s3::Client> s3_client,
                                            std::shared_ptr<consul::Consul> consul);

// Builds the server with the given health components (either may be null: it then answers like a
// component without a client). `config` must outlive the server.
errors::Result<std::unique_ptr<Server>> NewWithComponents(
    const config::Config& config, logger::SugaredLogger logger,
    std::shared_ptr<healthcheck::MonitoredService> consul_component,
    std::shared_ptr<healthcheck::MonitoredService> s3_component, router::Options options = {});

}  // namespace rc::http
