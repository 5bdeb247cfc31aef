#include "testing/consul_standin/server.h"

#include <chrono>
#include <thread>

namespace rc::standin {
namespace {

void Send(httplib::Response& res, const Answer& a) {
  res.status = a.status;
  if (a.filtered_by_acls) res.set_header("X-Consul-Results-Filtered-By-ACLs", "true");
  res.set_content(a.body, a.content_type.c_str());
}

void Forbidden(httplib::Response& res, const char* text) {
  res.status = 403;
  res.set_content(text, "text/plain; charset=utf-8");
}

bool Passing(const httplib::Request& req) {
  if (!req.has_param("passing")) return false;
  std::string v = req.get_param_value("passing");
  return v != "false" && v != "0";
}

}  // namespace

Server::Server(Agent& agent) : agent_(agent) {
  // Idle kept-alive connections hold up a stop for this long.
  http_.set_keep_alive_timeout(1);
  Routes();
}

Server::Auth Server::Authenticate(const httplib::Request& req) const {
  const std::string& want = agent_.options().acl_token;
  if (want.empty()) return Auth::kOk;
  std::string token = req.get_header_value("X-Consul-Token");
  if (token.empty()) {
    std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0) token = auth.substr(7);
  }
  if (token.empty()) token = req.get_param_value("token");
  if (token.empty()) return Auth::kAnonymous;
  return token == want ? Auth::kOk : Auth::kUnknown;
}

void Server::Routes() {
  http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/v1/internal-test/", 0) == 0)
      return httplib::Server::HandlerResponse::Unhandled;
    agent_.CountRequest(req.method + " " + req.path);
    int delay = 0, status = 0;
    std::string body;
    {
      std::lock_guard<std::mutex> lock(fault_mu_);
      if (req.path.rfind(fault_path_, 0) == 0) {
        delay = fault_delay_ms_;
        status = fault_status_;
        body = fault_body_;
      }
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (status != 0) {
      res.status = status;
      res.set_content(body, "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (Authenticate(req) == Auth::kUnknown) {
      Forbidden(res, "ACL not found");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http_.Get("/v1/catalog/datacenters", [this](const httplib::Request&, httplib::Response& res) {
    Send(res, agent_.Datacenters());
  });
  http_.Get(R"(/v1/catalog/service/([^/]+))",
            [this](const httplib::Request& req, httplib::Response& res) {
              Send(res, agent_.CatalogService(
                            req.matches[1], req.get_param_value("dc"), req.get_param_value("tag"),
                            req.get_param_value("filter"), Authenticate(req) == Auth::kAnonymous));
            });
  http_.Get(
      R"(/v1/health/service/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        Send(res, agent_.HealthService(req.matches[1], req.get_param_value("dc"),
                                       req.get_param_value("tag"), req.get_param_value("filter"),
                                       Passing(req), Authenticate(req) == Auth::kAnonymous));
      });
  http_.Get("/v1/agent/self", [this](const httplib::Request& req, httplib::Response& res) {
    if (Authenticate(req) == Auth::kAnonymous) return Forbidden(res, "Permission denied");
    Send(res, agent_.Self());
  });
  http_.Put("/v1/catalog/register", [this](const httplib::Request& req, httplib::Response& res) {
    if (Authenticate(req) == Auth::kAnonymous) return Forbidden(res, "Permission denied");
    Send(res, agent_.CatalogRegister(req.body));
  });
  http_.Put("/v1/catalog/deregister", [this](const httplib::Request& req, httplib::Response& res) {
    if (Authenticate(req) == Auth::kAnonymous) return Forbidden(res, "Permission denied");
    Send(res, agent_.CatalogDeregister(req.body));
  });
  http_.Put("/v1/agent/service/register",
            [this](const httplib::Request& req, httplib::Response& res) {
              if (Authenticate(req) == Auth::kAnonymous) return Forbidden(res, "Permission denied");
              Send(res, agent_.AgentServiceRegister(req.body));
            });
  http_.Put(R"(/v1/agent/service/deregister/([^/]+))",
            [this](const httplib::Request& req, httplib::Response& res) {
              if (Authenticate(req) == Auth::kAnonymous) return Forbidden(res, "Permission denied");
              Send(res, agent_.AgentServiceDeregister(req.matches[1]));
            });

  http_.Get("/v1/internal-test/stats", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(agent_.Stats().dump(), "application/json");
  });
  http_.Put(R"(/v1/internal-test/datacenter/([^/]+))",
            [this](const httplib::Request& req, httplib::Response& res) {
              bool reachable = req.get_param_value("reachable") != "false";
              if (!agent_.SetReachable(req.matches[1], reachable)) {
                res.status = 404;
                res.set_content("unknown datacenter", "text/plain");
                return;
              }
              res.set_content("true", "application/json");
            });
  http_.Put("/v1/internal-test/fault", [this](const httplib::Request& req, httplib::Response& res) {
    auto j = nlohmann::json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      res.status = 400;
      res.set_content("body is not a JSON object", "text/plain");
      return;
    }
    std::lock_guard<std::mutex> lock(fault_mu_);
    fault_delay_ms_ = j.value("delay_ms", 0);
    fault_status_ = j.value("status", 0);
    fault_body_ = j.value("body", std::string());
    fault_path_ = j.value("path", std::string());
    res.set_content("true", "application/json");
  });
  http_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content("Not Found", "text/plain");
  });
  http_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
        res.status = 500;
        res.set_content("internal error", "text/plain");
      });
}

int Server::Bind(int port) {
  if (port == 0) return http_.bind_to_any_port("127.0.0.1");
  return http_.bind_to_port("127.0.0.1", port) ? port : -1;
}

void Server::Listen() { http_.listen_after_bind(); }

void Server::Stop() { http_.stop(); }

}  // namespace rc::standin
