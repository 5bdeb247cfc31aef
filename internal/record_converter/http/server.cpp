#include "internal/record_converter/http/server.h"

#include <string>
#include <utility>
#include <vector>

#include "pkg/middlewares/error_message.h"
#include "pkg/middlewares/panic_recover.h"
#include "tools/pkg/version/version.h"

namespace rc::http {
namespace {

constexpr char kNodeIDMismatch[] = "service_node_id is not equal to executed one in this instance";

}  // namespace

Server::Server(const config::Config& config, std::unique_ptr<router::Router> router,
               logger::SugaredLogger logger)
    : config_(config), router_(std::move(router)), logger_(std::move(logger)) {}

errors::Error Server::Start() {
  if (errors::Error err = Listen(); !err.ok()) return err;
  return Serve();
}

errors::Error Server::Listen() { return router_->Listen(config_.HTTP.Port); }

errors::Error Server::Serve() { return router_->Serve(); }

void Server::Shutdown() { router_->Shutdown(); }

errors::Result<std::unique_ptr<Server>> NewWithComponents(
    const config::Config& config, logger::SugaredLogger logger,
    std::shared_ptr<healthcheck::MonitoredService> consul_component,
    std::shared_ptr<healthcheck::MonitoredService> s3_component, router::Options options) {
  auto r = std::make_unique<router::Router>(std::move(options));
  r->Use(middlewares::PanicRecover());

  std::vector<std::shared_ptr<healthcheck::MonitoredService>> components;
  if (consul_component) components.push_back(std::move(consul_component));
  if (s3_component) components.push_back(s3_component);  // also kept by /app-healthcheck
  std::shared_ptr<const healthcheck::ExtendedHealthCheckService> readiness =
      healthcheck::NewExtendedHealthCheckService(logger, std::move(components));

  r->SetNotFoundHandler(middlewares::NotFound());

  // Liveness answers come from the event loop itself, so that readiness requests waiting on a
  // silent storage or Consul never delay them.
  constexpr router::Lane kLiveness = router::Lane::kEventLoop;
  r->GET(
      "/healthCheck", [](router::Context& c) { return c.NoContent(204); }, kLiveness);
  r->GET("/app-healthcheck", [s3_component = std::move(s3_component)](router::Context& c) {
    errors::Error err =
        s3_component ? s3_component->Check() : healthcheck::ErrComponentNotInitialized;
    if (!err.ok()) return c.JSON(500, err.text());
    return c.JSON(200, "");
  });
  r->GET("/service-info", [&config](router::Context& c) {
    return c.JSON(200, version::NewServiceInfo(config.ServiceVersion));
  });
  r->GET(
      "/ping",
      [&config](router::Context& c) {
        if (c.QueryParam("service_node_id") != config.ServiceNodeID) {
          return c.JSON(400, kNodeIDMismatch);
        }
        return c.NoContent(204);
      },
      kLiveness);
  r->GET(
      "/api/v1/health", [](router::Context& c) { return c.JSON(200, ""); }, kLiveness);
  r->GET("/api/v1/ready", [readiness](router::Context& c) { return readiness->CheckReady(c); });

  return std::make_unique<Server>(config, std::move(r), std::move(logger));
}

}  // namespace rc::http
