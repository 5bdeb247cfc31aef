// The error made of a storage answer (answer_error.cpp). Against the scripted server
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

TEST(Answers, RequestIdTravelsWithTheErrorNotInItsText) {
  struct Case {
    std::string headers, body, want;
  } cases[] = {
      {"x-amz-request-id: tx-header-1\r\n", ErrorBody("NoSuchKey"), "tx-header-1"},
      {"", "<Error><Code>NoSuchKey</Code><RequestId>tx-body-2</RequestId></Error>", "tx-body-2"},
      {"x-amz-request-id: tx-header-3\r\n",
       "<Error><Code>NoSuchKey</Code><RequestId>tx-body-3</RequestId></Error>", "tx-header-3"},
      {"", ErrorBody("NoSuchKey"), ""},
  };
  for (const Case& c : cases) {
    ScriptedServer server(
        [&](const Received&, int) { return Reply{Answer(404, "Not Found", c.body, c.headers)}; });
    auto get = ClientFor(server.endpoint())->GetObject("bucket", "key");
    ASSERT_FALSE(get.ok());
    EXPECT_EQ(get.error().text(), "NoSuchKey: The specified key does not exist.");
    auto r = AsErrorResponse(errors::Wrap(get.error(), "download"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->request_id, c.want);
  }
}

}  // namespace
}  // namespace rc::s3
