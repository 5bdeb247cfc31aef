#include "testing/platform_standin/admin.h"

#include <httplib.h>

#include "testing/platform_standin/json.h"
#include "tools/pkg/grpc/grpcclient/status_error.h"

namespace rc::platform_standin {

namespace {

void answer(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(2) + "\n", "application/json");
}

void BadRequest(httplib::Response& res, const std::string& text) {
  answer(res, 400, nlohmann::json{{"error", text}});
}

// Parses a request body; answers 400 and returns null on bad JSON.
std::optional<nlohmann::json> body(const httplib::Request& req, httplib::Response& res) {
  auto json = nlohmann::json::parse(req.body, nullptr, false);
  if (json.is_discarded()) {
    BadRequest(res, "request body is not valid JSON");
    return std::nullopt;
  }
  return json;
}

errors::Result<std::string> MethodOf(const nlohmann::json& json) {
  if (!json.is_object() || !json.value("method", nlohmann::json()).is_string()) {
    return errors::Error::New("expected {\"method\": \"/package.Service/Method\", ...}");
  }
  return json["method"].get<std::string>();
}

}  // namespace

errors::Result<grpc::StatusCode> ParseStatusCode(const nlohmann::json& code) {
  if (code.is_number_integer()) {
    auto n = code.get<std::int64_t>();
    if (n >= 0 && n <= 16) return static_cast<grpc::StatusCode>(n);
  } else if (code.is_string()) {
    for (int n = 0; n <= 16; ++n) {
      if (grpcclient::CodeName(static_cast<grpc::StatusCode>(n)) == code.get<std::string>()) {
        return static_cast<grpc::StatusCode>(n);
      }
    }
  }
  return errors::Error::New("unknown status code " + code.dump());
}

errors::Result<std::unique_ptr<AdminServer>> AdminServer::Start(Standin& standin, int port) {
  std::unique_ptr<AdminServer> admin(new AdminServer());
  admin->server_ = std::make_unique<httplib::Server>();
  auto& svr = *admin->server_;
  Standin* s = &standin;

  svr.Get("/state",
          [s](const httplib::Request&, httplib::Response& res) { answer(res, 200, s->State()); });
  svr.Post("/tasks", [s](const httplib::Request& req, httplib::Response& res) {
    auto json = body(req, res);
    if (!json) return;
    auto tasks = QueuedTasksFromJson(*json);
    if (!tasks.ok()) return BadRequest(res, tasks.error().text());
    auto n = tasks->size();
    for (auto& t : *tasks) s->Enqueue(std::move(t));
    answer(res, 200, nlohmann::json{{"queued", n}});
  });
  svr.Post("/config", [s](const httplib::Request& req, httplib::Response& res) {
    auto json = body(req, res);
    if (!json) return;
    if (auto err = ApplyConfig(*s, *json); !err.ok()) return BadRequest(res, err.text());
    answer(res, 200, nlohmann::json::object());
  });
  svr.Post("/faults", [s](const httplib::Request& req, httplib::Response& res) {
    auto json = body(req, res);
    if (!json) return;
    auto method = MethodOf(*json);
    if (!method.ok()) return BadRequest(res, method.error().text());
    auto code = ParseStatusCode(json->value("code", nlohmann::json()));
    if (!code.ok()) return BadRequest(res, code.error().text());
    auto message = json->value("message", nlohmann::json(""));
    if (!message.is_string()) return BadRequest(res, "message must be a string");
    s->SetFault(*method, grpc::Status(*code, message.get<std::string>()));
    answer(res, 200, nlohmann::json::object());
  });
  svr.Delete("/faults", [s](const httplib::Request&, httplib::Response& res) {
    s->ClearFaults();
    answer(res, 200, nlohmann::json::object());
  });
  svr.Post("/delays", [s](const httplib::Request& req, httplib::Response& res) {
    auto json = body(req, res);
    if (!json) return;
    auto method = MethodOf(*json);
    if (!method.ok()) return BadRequest(res, method.error().text());
    auto ms = json->value("ms", nlohmann::json());
    if (!ms.is_number_integer()) return BadRequest(res, "ms must be an integer");
    s->SetDelay(*method, std::chrono::milliseconds(ms.get<std::int64_t>()));
    answer(res, 200, nlohmann::json::object());
  });

  admin->port_ = port == 0 ? svr.bind_to_any_port("127.0.0.1")
                           : (svr.bind_to_port("127.0.0.1", port) ? port : -1);
  if (admin->port_ <= 0) {
    return errors::Error::New("admin: listen on 127.0.0.1:" + std::to_string(port) + " failed");
  }
  admin->thread_ = std::thread([&svr] { svr.listen_after_bind(); });
  return admin;
}

void AdminServer::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

AdminServer::~AdminServer() { Stop(); }

}  // namespace rc::platform_standin
