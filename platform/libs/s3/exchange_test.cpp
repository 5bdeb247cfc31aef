// A transfer's callbacks (exchange.cpp): the stall watch, and callbacks that throw. Against the
// scripted server of scripted_server_for_test.h.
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
#include "platform/libs/s3/string_source_for_test.h"
#include "platform/libs/s3/transport.h"

namespace rc::s3 {
namespace {

using namespace ::rc::s3::testing;  // NOLINT(google-build-using-namespace)

// The slow case takes 8 x 400 ms = 3.2 s, longer than both the stall limit and the budget, and
// must still succeed: each byte restarts the stall clock.
TEST(Stall, SilenceEndsARequestAndSlowProgressDoesNot) {
  // Eight bytes are announced, so after "0123" the client has to go on waiting for four more.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nETag: \"e\"\r\n\r\n";
  // An empty piece after 20 s: the connection stays open and silent for far longer than the limits
  // under test.
  const auto silence = std::pair{std::chrono::milliseconds(20000), std::string()};
  struct Case {
    const char* what;
    Reply reply;
    bool put;
    bool fails;
  } cases[] = {
      {"silent before the answer", Reply{"", false, std::chrono::seconds(20)}, false, true},
      {"silent mid-body", Reply{head + "0123", false, {}, {silence}}, false, true},
      {"holding a PUT", Reply{"", false, std::chrono::seconds(20)}, true, true},
      {"a byte every 400 ms", Reply{head, false, {}, {}}, false, false},
  };
  // Index 3 is the slow case; a new row placed before it in the table would shift it.
  for (int i = 0; i < 8; ++i) cases[3].reply.then.emplace_back(std::chrono::milliseconds(400), "x");
  for (const Case& c : cases) {
    ScriptedServer server([&](const Received&, int) { return c.reply; });
    // Stall limit 1 s, budget 1.5 s: a silent storage fails the call within about 2.5 s.
    auto client =
        BudgetClient(server.endpoint(), std::chrono::milliseconds(1500), std::chrono::seconds(1));
    auto start = std::chrono::steady_clock::now();
    errors::Error err;
    if (c.put) {
      testing::StringSource abc("abc");
      auto put = client->PutObject("b", "k", abc, 3);
      if (!put.ok()) err = put.error();
    } else {
      auto reader = client->GetObject("b", "k");
      // The error may surface at either step: from GetObject when no answer comes, or from a later
      // read when the body stops midway.
      if (!reader.ok()) {
        err = reader.error();
      } else {
        std::string got;
        err = ReadToEnd(**reader, 64, got);
        if (err.ok()) {
          EXPECT_EQ(got, std::string(8, 'x')) << c.what;
        }
      }
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(!err.ok(), c.fails) << c.what << ": " << err.text();
    if (c.fails) {
      // The 1000 ms is the client's stall limit, as FailedAttempt prints it.
      EXPECT_NE(err.text().find("transfer stalled: no byte moved for 1000 ms"), std::string::npos)
          << c.what << ": " << err.text();
      // The first stall comes after about 1 s and starts a repetition, so the server sees a second
      // request before the budget runs out.
      EXPECT_GE(server.requests(), 2) << c.what << ": a stall is transient";
      // Loose enough for a slow machine, yet well below the server's 20 s, so the client itself
      // must have given up.
      EXPECT_LT(took, std::chrono::milliseconds(6000)) << c.what;
    }
  }
}

// The sink and the source are the caller's code, run inside libcurl's callbacks: what they throw
// must end the request with an error, not unwind through libcurl.
TEST(Callbacks, ThrowingSinkOrSourceFailsTheRequestAndTheTransportGoesOn) {
  ScriptedServer server(
      [](const Received&, int) { return Reply{Answer(200, "OK", std::string(1000, 'b'))}; });
  Options o;
  o.endpoint = server.endpoint();
  o.access_key = "AK";
  o.secret_key = "SK";
  internal::Transport transport(o);

  // Accepts the headers so that the transfer goes on to OnData, where it throws.
  class ThrowingSink : public internal::BodySink {
   public:
    bool OnHeaders(const internal::Response&) override { return true; }
    bool OnData(const char*, size_t) override { throw std::bad_alloc(); }
  } sink;
  internal::Request get;
  get.method = "GET";
  get.bucket = "b";
  get.key = "k";
  internal::Response response;
  // Perform is called on the transport directly, so the outcome of a single attempt is visible,
  // its transient flag included.
  internal::Attempt a = transport.Perform(get, kEmptyPayloadHash, response, &sink);
  // A bad_alloc is reported as "out of memory", while the runtime_error below keeps its own text
  // behind "libcurl callback failed: ".
  EXPECT_EQ(a.error.text(), "GET http://" + server.endpoint() + "/b/k: out of memory");
  EXPECT_FALSE(a.transient);

  class ThrowingSource : public UploadSource {
   public:
    errors::Result<size_t> ReadAt(int64_t, std::span<char>) const override {
      throw std::runtime_error("disk gone");
    }
  } source;
  // Copied from the GET, so bucket and key stay the same and both errors name /b/k.
  internal::Request put = get;
  put.method = "PUT";
  put.source = &source;
  // The length must be above zero: with nothing left to send, ReadSource returns before it asks
  // the source, and nothing would throw.
  put.source_length = 10;
  a = transport.Perform(put, kUnsignedPayload, response);
  EXPECT_EQ(a.error.text(),
            "PUT http://" + server.endpoint() + "/b/k: libcurl callback failed: disk gone");
  EXPECT_FALSE(a.transient);

  // The pooled handles serve the next request as before.
  a = transport.Perform(get, kEmptyPayloadHash, response);
  EXPECT_TRUE(a.error.ok()) << a.error.text();
  EXPECT_EQ(response.status, 200);
  // No sink is passed this time, so the body is collected in the response. Comparing it whole also
  // shows that nothing of the two failed requests remains in the reused object.
  EXPECT_EQ(response.body, std::string(1000, 'b'));
}

}  // namespace
}  // namespace rc::s3
