#include "platform/libs/router/router.h"

#include <gtest/gtest.h>

#include <httplib.h>
#include "platform/libs/router/request_head.h"
#include "platform/libs/router/serving_for_test.h"

#include <stdexcept>
#include <string>
#include <thread>

namespace rc::router {
namespace {

TEST(Router, HandlerFailuresNeverEscape) {
  Router r(Quiet());
  r.GET("/error", [](Context&) { return errors::Error::New("could not answer"); });
  r.GET("/error-after-answer", [](Context& c) {
    EXPECT_TRUE(c.JSON(418, "answered").ok());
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
  auto tag = [](const std::string& name) -> Middleware {
    return [name](const Handler& next) -> Handler {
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
  for (const Case& tc :
       {Case{"GET", "/a", 204, ""}, Case{"PUT", "/a", 201, ""},
        Case{"DELETE", "/a", 405, "OPTIONS, GET, PUT"},
        Case{"OPTIONS", "/a", 204, "OPTIONS, GET, PUT"}, Case{"GET", "/b", 404, ""}}) {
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
  r.GET("/bad", [](Context& c) {
    return c.JSON(200, std::string("a\xff"
                                   "b"));
  });
  Serving s(r);
  auto res = s.Send("GET", "/bad");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body,
            "\"a\xef\xbf\xbd"
            "b\"\n");
}

TEST(RequestHead, StrictParsingAndBodyFraming) {
  struct Case {
    std::string what;
    std::string head;
    int refusal;
    bool close = false;
    bool has_body = false;
  };
  const std::string get = "GET /a HTTP/1.1\r\n";
  const std::vector<Case> cases = {
      {"plain", get + "Host: h\r\n\r\n", 0},
      {"no headers", get + "\r\n", 0},
      {"HTTP/1.0 closes", "GET /a HTTP/1.0\r\n\r\n", 0, true},
      {"HTTP/1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 0},
      {"close token", get + "Connection: upgrade, Close\r\n\r\n", 0, true},
      // Repeated lines form one list: "close" on the second line still closes.
      {"close on a second line", get + "Connection:\r\nConnection: close\r\n\r\n", 0, true},
      {"close among lines", get + "Connection: upgrade\r\nconnection: Close, foo\r\n\r\n", 0, true},
      {"HTTP/1.0 keep-alive on a second line",
       "GET /a HTTP/1.0\r\nConnection: foo\r\nConnection: keep-alive\r\n\r\n", 0},
      {"zero length", get + "Content-Length: 0\r\n\r\n", 0},
      {"a body", get + "Content-Length: 41\r\n\r\n", 0, false, true},
      {"chunked", get + "Transfer-Encoding: chunked\r\n\r\n", 0, false, true},
      // Framing the body two ways would let its bytes be read as the next request.
      {"repeated length", get + "Content-Length: 0\r\nContent-Length: 41\r\n\r\n", 400},
      {"repeated equal length", get + "Content-Length: 5\r\ncontent-length: 5\r\n\r\n", 400},
      {"length list", get + "Content-Length: 5, 5\r\n\r\n", 400},
      {"negative length", get + "Content-Length: -1\r\n\r\n", 400},
      {"signed length", get + "Content-Length: +5\r\n\r\n", 400},
      {"empty length", get + "Content-Length:\r\n\r\n", 400},
      {"huge length", get + "Content-Length: 99999999999999999999\r\n\r\n", 400},
      {"length and chunked", get + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      // Anything not strictly HTTP/1.x is refused, not guessed at.
      {"bare line feed", "GET /a HTTP/1.1\nHost: h\r\n\r\n", 400},
      {"folded header", get + "X: a\r\n b\r\n\r\n", 400},
      {"blank before colon", get + "Host : h\r\n\r\n", 400},
      {"control character",
       get + "X: a\x01"
             "b\r\n\r\n",
       400},
      {"double blank", "GET  /a HTTP/1.1\r\n\r\n", 400},
      {"lower-case method", "get /a HTTP/1.1\r\n\r\n", 400},
      {"HTTP/0.9", "GET /a\r\n\r\n", 400},
      {"HTTP/2.0", "GET /a HTTP/2.0\r\n\r\n", 505},
      {"long target", "GET /" + std::string(kMaxTargetBytes, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"long header line", get + "X: " + std::string(kMaxHeaderLineBytes, 'x') + "\r\n\r\n", 400},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    ASSERT_EQ(FindHeadEnd(tc.head), tc.head.size());
    ParsedHead p = ParseRequestHead(tc.head);
    EXPECT_EQ(p.refusal, tc.refusal);
    if (tc.refusal != 0) continue;
    EXPECT_EQ(p.close, tc.close);
    EXPECT_EQ(p.has_body, tc.has_body);
  }
}

TEST(RequestHead, TargetAndQuery) {
  ParsedHead p =
      ParseRequestHead("GET /p%41th?id=%2D%zz+x&&=v&flag&id=second&pretty=% HTTP/1.1\r\n\r\n");
  ASSERT_EQ(p.refusal, 0);
  EXPECT_EQ(p.request.target, "/p%41th?id=%2D%zz+x&&=v&flag&id=second&pretty=%");
  EXPECT_EQ(p.request.path, "/pAth");
  EXPECT_EQ(p.request.get_param_value("id"), "-%zz x");  // the first of repeated parameters
  EXPECT_EQ(p.request.get_param_value("id", 1), "second");
  EXPECT_TRUE(p.request.has_param("flag"));
  EXPECT_EQ(p.request.get_param_value("pretty"), "%");
  EXPECT_FALSE(p.request.has_param(""));

  // A request line that is complete and wrong is refused before the rest of the head arrives.
  EXPECT_EQ(RequestLineRefusal("GET /healthCheck\r\n"), 400);
  EXPECT_EQ(RequestLineRefusal("GET /a HTTP/2.0\r\nHost"), 505);
  EXPECT_EQ(RequestLineRefusal("GET /a HTTP/1.1\r\nHost"), 0);
  EXPECT_EQ(RequestLineRefusal("GET /a HT"), 0);

  // The end of a head is found also when its blank line arrives split over two reads.
  const std::string head = "GET / HTTP/1.1\r\n\r\n";
  EXPECT_EQ(FindHeadEnd(head.substr(0, head.size() - 1)), std::string::npos);
  EXPECT_EQ(FindHeadEnd(head, head.size() - 1), head.size());
}

TEST(RequestHead, AnswerFraming) {
  httplib::Response json;
  json.status = 405;
  json.set_content("{}\n", "application/json");
  json.set_header("Allow", "OPTIONS, GET");
  EXPECT_EQ(SerializeResponse("GET", json, false, 5, 100),
            "HTTP/1.1 405 Method Not Allowed\r\nAllow: OPTIONS, GET\r\nContent-Length: 3\r\n"
            "Content-Type: application/json\r\nKeep-Alive: timeout=5, max=100\r\n\r\n{}\n");
  // HEAD: the length of the answer that GET would get, and no body.
  EXPECT_EQ(SerializeResponse("HEAD", json, true, 5, 100),
            "HTTP/1.1 405 Method Not Allowed\r\nAllow: OPTIONS, GET\r\nConnection: close\r\n"
            "Content-Length: 3\r\nContent-Type: application/json\r\n\r\n");
  httplib::Response none;
  none.status = 204;
  EXPECT_EQ(SerializeResponse("GET", none, true, 5, 100),
            "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace rc::router
