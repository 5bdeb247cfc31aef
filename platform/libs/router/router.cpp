#include "platform/libs/router/router.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/libs/router/event_loop.h"

namespace rc::router {
namespace {

// Output that cannot be written (no reader, a full disk) is lost, never fatal: SIGPIPE is
// expected to be ignored by the process, and failures end the write.
void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteInternalError(Context& c) {
  if (!c.JSON(500, {{"message", "Internal Server Error"}}).ok()) {
    // The body could not even be encoded; an answer without one cannot fail.
    (void)c.NoContent(500);
  }
}

}  // namespace

Router::Router(Options options) : options_(std::move(options)) {
  print_ = options_.print ? options_.print : PrintFunc(WriteStdout);
  not_found_ = [](Context& c) { return c.JSON(404, {{"message", "Not Found"}}); };
  EventLoop::Callbacks callbacks;
  callbacks.lane = [this](const httplib::Request& request) { return LaneOf(request); };
  callbacks.dispatch = [this](const httplib::Request& request, httplib::Response& response) {
    Dispatch(request, response);
  };
  callbacks.print = [this](std::string_view text) { Print(text); };
  loop_ = std::make_unique<EventLoop>(options_, std::move(callbacks));
}

Router::~Router() { loop_->Shutdown(); }

void Router::GET(const std::string& path, Handler handler, Lane lane) {
  Add("GET", path, std::move(handler), lane);
}

void Router::Add(const std::string& method, const std::string& path, Handler handler, Lane lane) {
  routes_[path][method] = Route{std::move(handler), lane};
}

void Router::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void Router::SetNotFoundHandler(Handler handler) { not_found_ = std::move(handler); }

errors::Error Router::Listen(int port) {
  errors::Error err = loop_->Listen(port);
  if (err.ok()) port_.store(loop_->Port());
  return err;
}

errors::Error Router::Serve() { return loop_->Serve(); }

void Router::Shutdown() { loop_->Shutdown(); }

Lane Router::LaneOf(const httplib::Request& request) const {
  std::string_view target = request.target;
  auto path = routes_.find(target.substr(0, target.find('?')));
  if (path == routes_.end()) return Lane::kEventLoop;  // the not-found handler
  auto method = path->second.find(request.method);
  // No handler of the path's own: the router's 405 or OPTIONS answer.
  return method == path->second.end() ? Lane::kEventLoop : method->second.lane;
}

void Router::Print(std::string_view text) const { print_(text); }

Handler Router::Find(const Context& c) const {
  auto path = routes_.find(c.Path());
  if (path == routes_.end()) return not_found_;
  const auto& methods = path->second;
  if (auto m = methods.find(c.Method()); m != methods.end()) return m->second.handler;

  std::string allow = "OPTIONS";
  for (const auto& [method, route] : methods) {
    if (method != "OPTIONS") allow += ", " + method;
  }
  if (c.Method() == "OPTIONS") {
    return [allow](Context& c) {
      c.SetHeader("Allow", allow);
      return c.NoContent(204);
    };
  }
  return [allow](Context& c) {
    c.SetHeader("Allow", allow);
    return c.JSON(405, {{"message", "Method Not Allowed"}});
  };
}

void Router::Dispatch(const httplib::Request& request, httplib::Response& response) const {
  Context c(request, response, print_);
  try {
    Handler h = Find(c);
    for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
    errors::Error err = h(c);
    if (!err.ok() && !c.Committed()) WriteInternalError(c);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    try {
      WriteInternalError(c);
    } catch (...) {
      response.status = 500;
    }
  }
}

}  // namespace rc::router
