// HTTP admin interface of the stand-in on 127.0.0.1, for shell scripts and demos:
//   GET    /state        the whole state (Standin::State)
//   POST   /tasks        enqueue a task, an array of tasks or {"tasks": [...]}
//   POST   /config       apply a configuration object (see ApplyConfig)
//   POST   /faults       {"method": "/vazureza.Vazureza/RecordCreate", "code": "Unavailable" or 14,
//                         "message": "..."}; code OK clears that method's fault
//   DELETE /faults       clear every fault
//   POST   /delays       {"method": "...", "ms": 1500}
// Answers are JSON; a bad request gets status 400 and {"error": "<text>"}.
#pragma once

#include <memory>
#include <thread>

#include "platform/libs/errors/errors.h"
#include "testing/platform_standin/standin.h"

namespace httplib {
class Server;
}

namespace rc::platform_standin {

class AdminServer {
 public:
  // port 0: any free port.
  static errors::Result<std::unique_ptr<AdminServer>> Start(Standin& standin, int port);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  int Port() const { return port_; }
  void Stop();

 private:
  AdminServer() = default;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Parses a status code given as a number or by its name ("NotFound", "Unavailable", ...).
errors::Result<grpc::StatusCode> ParseStatusCode(const nlohmann::json& code);

}  // namespace rc::platform_standin
