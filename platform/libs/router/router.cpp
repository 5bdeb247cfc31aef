#include "platform/libs/router/router.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/libs/router/connection.h"
#include "platform/libs/router/listener.h"

namespace router {
namespace {

// httplib's request parser and response writer, driven by our own connection loop.
class HttplibCore final : public httplib::Server {
 public:
  bool Process(httplib::Stream& stream, bool close_connection, bool& connection_closed,
               const std::function<void(httplib::Request&)>& setup) {
    return process_request(stream, close_connection, connection_closed, setup);
  }
};

void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteInternalError(Context& c) {
  if (c.JSON(500, {{"message", "Internal Server Error"}})) {
    c.NoContent(500);  // the body could not even be encoded
  }
}

}  // namespace

class Router::Engine {
 public:
  explicit Engine(Router& router) : router_(router) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    process_ = [this](httplib::Stream& stream, bool close_connection, bool& connection_closed,
                      const std::function<void(httplib::Request&)>& setup) {
      return core_.Process(stream, close_connection, connection_closed, setup);
    };
    core_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      router_.Dispatch(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    core_.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      // Answers that cannot have a body carry no length either.
      if (res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200)) {
        res.headers.erase("Content-Length");
      }
      res.headers.erase("Accept-Ranges");
    });
    core_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          res.status = 500;
          res.headers.erase("Content-Type");
          res.set_content("{\"message\":\"Internal Server Error\"}\n", "application/json");
        });
    const Options& o = router_.options_;
    core_.set_keep_alive_timeout(
        std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(o.keep_alive_timeout)
                                .count()));
    core_.set_keep_alive_max_count(std::max<std::size_t>(1, o.keep_alive_max_requests));
  }

  ~Engine() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  errors::Error Listen(int port) {
    if (listen_fd_ >= 0) return errors::Error::New("listen: already listening");
    auto listener = ListenTCP(port);
    if (!listener.ok()) return listener.error();
    listen_fd_ = listener->fd;
    ipv6_ = listener->ipv6;
    router_.port_.store(listener->port);
    return {};
  }

  errors::Error Serve() {
    if (stop_fd_ < 0) return errors::Error::New("serve: cannot create the stop event");
    if (listen_fd_ < 0) return errors::Error::New("serve: not listening");
    const int port = router_.port_.load();
    const std::string address = fmt::format("{}:{}", ipv6_ ? "[::]" : "0.0.0.0", port);
    router_.Print(fmt::format("http server started on {}\n", address));

    const Options& o = router_.options_;
    errors::Error result;
    {
      httplib::ThreadPool pool(std::max<std::size_t>(1, o.worker_threads));
      while (!stopping_.load()) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          result = errors::Error::New(fmt::format("accept tcp {}: poll: {}", address,
                                                  ErrnoText(errno)));
          break;
        }
        if (stopping_.load() || (fds[1].revents & POLLIN)) break;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          int err = errno;
          if (stopping_.load()) break;
          if (IsTransientAcceptError(err)) continue;
          if (IsResourceAcceptError(err)) {
            // Out of descriptors or memory: wait a little instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
          }
          result = errors::Error::New(
              fmt::format("accept tcp {}: accept: {}", address, ErrnoText(err)));
          break;
        }
        if (open_.load() >= o.max_connections) {
          ::close(fd);
          continue;
        }
        open_.fetch_add(1);
        pool.enqueue([this, fd] {
          ServeConnection(fd, process_, router_.options_, stop_fd_, stopping_);
          open_.fetch_sub(1);
        });
      }
      pool.shutdown();  // waits for the connections being served
    }
    ::close(listen_fd_);
    listen_fd_ = -1;
    return result;
  }

  void Shutdown() {
    if (stopping_.exchange(true)) return;
    if (stop_fd_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof(one));
    }
  }

 private:
  Router& router_;
  HttplibCore core_;
  ProcessFunc process_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  bool ipv6_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};
};

Router::Router(Options options) : options_(std::move(options)) {
  print_ = options_.print ? options_.print : PrintFunc(WriteStdout);
  not_found_ = [](Context& c) { return c.JSON(404, {{"message", "Not Found"}}); };
  engine_ = std::make_unique<Engine>(*this);
}

Router::~Router() { engine_->Shutdown(); }

void Router::GET(const std::string& path, Handler handler) {
  Add("GET", path, std::move(handler));
}

void Router::Add(const std::string& method, const std::string& path, Handler handler) {
  routes_[path][method] = std::move(handler);
}

void Router::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void Router::SetNotFoundHandler(Handler handler) { not_found_ = std::move(handler); }

errors::Error Router::Listen(int port) { return engine_->Listen(port); }

errors::Error Router::Serve() { return engine_->Serve(); }

void Router::Shutdown() { engine_->Shutdown(); }

void Router::Print(std::string_view text) const { print_(text); }

Handler Router::Find(const Context& c) const {
  auto path = routes_.find(c.Path());
  if (path == routes_.end()) return not_found_;
  const auto& methods = path->second;
  if (auto m = methods.find(c.Method()); m != methods.end()) return m->second;

  std::string allow = "OPTIONS";
  for (const auto& [method, handler] : methods) {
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
    if (err && !c.Committed()) WriteInternalError(c);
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

}  // namespace router
