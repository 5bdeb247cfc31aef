#include "platform/libs/router/router.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace router {
namespace {

// A router serving on a free port for the life of the object.
class Serving {
 public:
  explicit Serving(Router& r) : r_(r) {
    EXPECT_FALSE(r_.Listen(0));
    thread_ = std::thread([this] { err_ = r_.Serve(); });
  }
  ~Serving() {
    r_.Shutdown();
    thread_.join();
    EXPECT_FALSE(err_) << err_.text();
  }
  httplib::Result Send(const std::string& method, const std::string& path) {
    httplib::Client c("127.0.0.1", r_.Port());
    httplib::Request req;
    req.method = method;
    req.path = path;
    return c.send(req);
  }

 private:
  Router& r_;
  std::thread thread_;
  errors::Error err_;
};

Options Quiet() {
  Options o;
  o.print = [](std::string_view) {};
  return o;
}

TEST(Router, HandlerFailuresNeverEscape) {
  Router r(Quiet());
  r.GET("/error", [](Context&) { return errors::Error::New("could not answer"); });
  r.GET("/error-after-answer", [](Context& c) {
    c.JSON(418, "answered");
    return errors::Error::New("late failure");
  });
  r.GET("/throw", [](Context&) -> errors::Error { throw std::logic_error("bug"); });
  Serving s(r);
  const std::string k500 = "{\"message\":\"Internal Server Error\"}\n";
  for (const char* path : {"/error", "/throw"}) {
    auto res = s.Send("GET", path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 500) << path;
    EXPECT_EQ(res->body, k500) << path;
  }
  auto res = s.Send("GET", "/error-after-answer");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 418);
  EXPECT_EQ(res->body, "\"answered\"\n");
}

TEST(Router, MiddlewareWrapsEveryChosenHandlerOutermostFirst) {
  Router r(Quiet());
  auto tag = [](std::string name) -> Middleware {
    return [name](Handler next) -> Handler {
      return [name, next](Context& c) {
        errors::Error err = next(c);
        c.SetHeader("X-Order", name);  // the outermost writes last
        return err;
      };
    };
  };
  r.Use(tag("outer"));
  r.Use(tag("inner"));
  r.GET("/a", [](Context& c) { return c.NoContent(204); });
  r.Add("PUT", "/a", [](Context& c) { return c.NoContent(201); });
  Serving s(r);
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
  };
  for (const Case& tc : {Case{"GET", "/a", 204, ""}, Case{"PUT", "/a", 201, ""},
                         Case{"DELETE", "/a", 405, "OPTIONS, GET, PUT"},
                         Case{"OPTIONS", "/a", 204, "OPTIONS, GET, PUT"},
                         Case{"GET", "/b", 404, ""}}) {
    auto res = s.Send(tc.method, tc.path);
    ASSERT_TRUE(res) << tc.method << " " << tc.path;
    EXPECT_EQ(res->status, tc.status) << tc.method << " " << tc.path;
    EXPECT_EQ(res->get_header_value("X-Order"), "outer") << tc.method << " " << tc.path;
    EXPECT_EQ(res->get_header_value("Allow"), tc.allow) << tc.method << " " << tc.path;
  }
  auto res = s.Send("GET", "/b");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"message\":\"Not Found\"}\n");
}

TEST(Router, InvalidUtf8IsReplacedNotFatal) {
  Router r(Quiet());
  r.GET("/bad", [](Context& c) { return c.JSON(200, std::string("a\xff" "b")); });
  Serving s(r);
  auto res = s.Send("GET", "/bad");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "\"a\xef\xbf\xbd" "b\"\n");
}

}  // namespace
}  // namespace router
