// A request's set-up on a libcurl handle (curl_request.cpp): the request line and signed headers,
// the TLS settings. Against the scripted server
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
#include "platform/libs/s3/string_source_for_test.h"
#include "platform/libs/s3/transport.h"

namespace rc::s3 {
namespace {

using namespace ::rc::s3::testing;  // NOLINT(google-build-using-namespace)

// The bucket travels in the path and not in the host name, so the request line names /my-bucket
// while the host header stays the bare endpoint.
TEST(Requests, PathStyleSignedHttp11WithoutProxy) {
  ScriptedServer server([](const Received&, int) { return Reply{Answer(200, "OK", "")}; });
  // Proxy variables of the environment must not be used.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  // A client that honoured the variables would turn to port 1 of the loopback and not reach the
  // scripted server.
  auto exists = ClientFor(server.endpoint())->BucketExists("my-bucket");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  // Checked only after the variables are unset: a failed ASSERT leaves the test at once and would
  // let them leak into later tests of this process.
  ASSERT_TRUE(exists.ok()) << exists.error().text();
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].head.substr(0, got[0].head.find("\r\n")), "HEAD /my-bucket HTTP/1.1");
  EXPECT_EQ(HeaderValue(got[0].head, "host"), server.endpoint());
  std::string auth = HeaderValue(got[0].head, "authorization");
  EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AK/", 0), 0u) << auth;
  // The scope's date stands between the two compared pieces and changes from day to day, so it is
  // left out.
  EXPECT_NE(auth.find("/dc1/s3/aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date,"),
            std::string::npos)
      << auth;
}

// The same server is asked twice with the same options but for insecure_skip_verify, so that
// setting alone decides the outcome.
TEST(Tls, CertificateIsCheckedUnlessVerificationIsOff) {
  ScriptedServer server(
      [](const Received&, int) { return Reply{Answer(200, "OK", "", "ETag: \"e\"\r\n")}; }, true);
  Options o;
  o.endpoint = server.endpoint();
  o.access_key = "AK";
  o.secret_key = "SK";
  o.use_ssl = true;
  o.retry.base_delay = std::chrono::milliseconds(1);

  // Making the client succeeds because the certificate is only met when a request connects.
  auto checking = Client::New(o);
  ASSERT_TRUE(checking.ok());
  auto refused = (*checking)->BucketExists("b");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("HEAD https://" + server.endpoint() + "/b: "),
            std::string::npos)
      << refused.error().text();
  // The handshake fails before any HTTP is sent: the server counts a connection but no request.
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(server.connections(), 1) << "a certificate failure is not repeated";

  o.insecure_skip_verify = true;
  auto trusting = Client::New(o);
  ASSERT_TRUE(trusting.ok());
  auto exists = (*trusting)->BucketExists("b");
  ASSERT_TRUE(exists.ok()) << exists.error().text();
  EXPECT_TRUE(*exists);
  // Over TLS the body goes unsigned (TLS protects it) and arrives whole.
  testing::StringSource abc("abc");
  ASSERT_TRUE((*trusting)->PutObject("b", "k", abc, 3).ok());
  auto got = server.received();
  // The HEAD and the PUT of the second client; the refused call left no request, so index 1 is the
  // PUT.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].body, "abc");
  EXPECT_EQ(HeaderValue(got[1].head, "x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
}

}  // namespace
}  // namespace rc::s3
