// The repetition rules of a call (retrier.cpp, and Transport::Execute in transport.cpp): which
// failures are repeated, how often, for how long, with which pauses. Against the scripted server
// of scripted_server_for_test.h.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/libs/clock/fake_clock.h"
#include "platform/libs/s3/retrier.h"
#include "platform/libs/s3/s3.h"
#include "platform/libs/s3/scripted_server_for_test.h"
#include "platform/libs/s3/sigv4.h"
#include "platform/libs/s3/transport.h"

namespace rc::s3 {
namespace {

using namespace ::rc::s3::testing;  // NOLINT(google-build-using-namespace)

TEST(Retry, TransientAnswersAreRepeatedUntilSuccess) {
  ScriptedServer server([](const Received&, int n) {
    if (n == 0) return Reply{Answer(503, "Service Unavailable", ErrorBody("SlowDown"))};
    if (n == 1) return Reply{Answer(500, "Internal Server Error", ErrorBody("InternalError"))};
    return Reply{Answer(200, "OK", "")};
  });
  errors::Error removed = ClientFor(server.endpoint())->RemoveObject("bucket", "key");
  EXPECT_TRUE(removed.ok()) << removed.text();
  EXPECT_EQ(server.requests(), 3);
  // Each repetition is signed anew (its own date).
  for (const Received& r : server.received())
    EXPECT_FALSE(HeaderValue(r.head, "authorization").empty());
}

TEST(Retry, BucketCheckIsOneRequest) {
  ScriptedServer server([](const Received&, int) {
    return Reply{Answer(503, "Service Unavailable", ErrorBody("SlowDown"))};
  });
  auto exists = ClientFor(server.endpoint())->BucketExists("bucket");
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(AsErrorResponse(exists.error())->http_status, 503);
  EXPECT_EQ(server.requests(), 1);
}

TEST(Retry, GivesUpAfterMaxAttemptsWithTheLastAnswer) {
  ScriptedServer server([](const Received&, int) {
    return Reply{Answer(503, "Service Unavailable", ErrorBody("SlowDown"))};
  });
  auto get = ClientFor(server.endpoint(), 3)->GetObject("bucket", "key");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().text(), "SlowDown: Please reduce your request rate.");
  EXPECT_EQ(AsErrorResponse(get.error())->http_status, 503);
  EXPECT_EQ(server.requests(), 3);
}

TEST(Retry, ClientErrorsAreNotRepeated) {
  struct Case {
    int status;
    std::string code;
  } cases[] = {{403, "AccessDenied"},
               {404, "NoSuchKey"},
               {400, "InvalidArgument"},
               {403, "SignatureDoesNotMatch"}};
  for (const Case& c : cases) {
    ScriptedServer server(
        [&](const Received&, int) { return Reply{Answer(c.status, "X", ErrorBody(c.code))}; });
    auto get = ClientFor(server.endpoint())->GetObject("bucket", "key");
    ASSERT_FALSE(get.ok());
    EXPECT_EQ(AsErrorResponse(get.error())->code, c.code);
    EXPECT_EQ(server.requests(), 1) << c.code;
  }
}

TEST(Retry, ConnectionFailuresAreRepeatedThenReported) {
  int port;
  {
    ScriptedServer closed([](const Received&, int) { return Reply{}; });
    port = std::stoi(closed.endpoint().substr(10));
  }  // nothing listens there any more
  auto c = ClientFor("127.0.0.1:" + std::to_string(port), 3);
  errors::Error removed = c->RemoveObject("bucket", "key");
  ASSERT_FALSE(removed.ok());
  EXPECT_FALSE(AsErrorResponse(removed).has_value());
  EXPECT_NE(
      removed.text().find("DELETE http://127.0.0.1:" + std::to_string(port) + "/bucket/key: "),
      std::string::npos)
      << removed.text();
  EXPECT_NE(removed.text().find("(after 3 attempts)"), std::string::npos) << removed.text();
}

TEST(Retry, ConnectionDroppedWithoutAnswerIsRepeated) {
  ScriptedServer server([](const Received&, int n) {
    if (n == 0) return Reply{"", true};  // closes without a word
    return Reply{Answer(204, "No Content", "")};
  });
  EXPECT_TRUE(ClientFor(server.endpoint())->RemoveObject("bucket", "key").ok());
  EXPECT_EQ(server.requests(), 2);
}

TEST(Retry, TransientFailuresAreRepeatedForTheBudget) {
  // A storage that is back within the budget is ridden out; one that is not fails the call
  // soon after the budget, however many requests that took.
  for (bool back_in_time : {true, false}) {
    auto start = std::chrono::steady_clock::now();
    ScriptedServer server([&](const Received&, int) {
      if (back_in_time &&
          std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1200)) {
        return Reply{Answer(200, "OK", "")};
      }
      return Reply{Answer(503, "Service Unavailable", ErrorBody("SlowDown"))};
    });
    errors::Error removed = BudgetClient(server.endpoint(), std::chrono::milliseconds(2000))
                                ->RemoveObject("bucket", "key");
    auto took = std::chrono::steady_clock::now() - start;
    if (back_in_time) {
      EXPECT_TRUE(removed.ok()) << removed.text();
    } else {
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(AsErrorResponse(removed)->http_status, 503);
      EXPECT_GE(took, std::chrono::milliseconds(1700));
      EXPECT_LT(took, std::chrono::milliseconds(4000));
    }
    EXPECT_GT(server.requests(), 5) << back_in_time;
  }
}

// The pauses between repetitions are waited on the client's clock: no repetition comes before
// the time moved past the pause, and a stop request ends the pause and the call at once.
TEST(Retry, PausesAreWaitedOnTheClockAndEndOnStop) {
  ScriptedServer server([](const Received&, int) {
    return Reply{Answer(503, "Service Unavailable", ErrorBody("SlowDown"))};
  });
  auto clock = std::make_shared<clock::FakeClock>();
  Options o;
  o.endpoint = server.endpoint();
  o.access_key = "AK";
  o.secret_key = "SK";
  o.retry.base_delay = std::chrono::seconds(10);
  o.retry.max_delay = std::chrono::seconds(10);
  o.retry.budget = std::chrono::hours(1);
  o.clock = clock;
  internal::Transport transport(o);
  internal::Request req;
  req.method = "DELETE";
  req.bucket = "bucket";
  req.key = "key";
  std::stop_source stop;
  internal::Response resp;
  auto call = std::async(std::launch::async,
                         [&] { return transport.Execute(req, resp, stop.get_token()); });
  // Each request is followed by one pause. A pause drawn as 0 ends without blocking, so the
  // checks are made while one is blocked: then no repetition has been sent past it.
  ASSERT_TRUE(clock->AwaitWaiters(1));
  const int64_t first = clock->WaitsStarted();
  EXPECT_EQ(server.requests(), first) << "no repetition while the pause lasts";
  clock->Advance(std::chrono::seconds(10));  // the longest pause there can be
  ASSERT_TRUE(clock->AwaitWaitsStarted(first + 1));
  ASSERT_TRUE(clock->AwaitWaiters(1));
  const int64_t sent = server.requests();
  EXPECT_GT(sent, first);
  EXPECT_EQ(sent, clock->WaitsStarted());
  stop.request_stop();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  errors::Error err = call.get();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(AsErrorResponse(err)->http_status, 503);
  EXPECT_EQ(server.requests(), sent) << "the stop ended the pause and the call";
}

TEST(Retry, PausesAreFullJitterUnderTheCap) {
  RetryPolicy policy;
  policy.base_delay = std::chrono::milliseconds(200);
  policy.max_delay = std::chrono::milliseconds(5000);
  // The limit doubles from base_delay up to max_delay; pauses spread over all of [0, limit].
  const std::pair<int, int64_t> limits[] = {{1, 200},  {2, 400},  {3, 800},
                                            {5, 3200}, {6, 5000}, {40, 5000}};
  for (const auto& [attempt, limit] : limits) {
    int64_t lo = limit, hi = 0;
    for (int i = 0; i < 400; ++i) {
      int64_t p = internal::Retrier::Pause(policy, attempt).count();
      ASSERT_GE(p, 0);
      ASSERT_LE(p, limit) << attempt;
      lo = std::min(lo, p);
      hi = std::max(hi, p);
    }
    EXPECT_LT(lo, limit / 4) << attempt;
    EXPECT_GT(hi, limit * 3 / 4) << attempt;
  }
}

}  // namespace
}  // namespace rc::s3
