// For tests that need the S3 server (label "server"): its settings from the environment, and
// bucket names unique to the test so that tests can run in parallel.
//
// testing/rgw/rgw.sh start (or scripts/test.sh, which runs it) prints the RC_TEST_S3_* variables.
// A test that needs the server and does not find them fails; it never passes silently.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "platform/libs/s3/s3.h"
#include "platform/libs/s3/transport.h"
#include "platform/libs/text/ascii.h"

namespace rc::s3::testing {

struct TestServer {
  std::string endpoint;
  std::string access_key;
  std::string secret_key;
};

inline constexpr char kStartHint[] =
    "the S3 test server is not configured (RC_TEST_S3_ENDPOINT, RC_TEST_S3_ACCESS_KEY, "
    "RC_TEST_S3_SECRET_KEY): start it with eval \"$(testing/rgw/rgw.sh start)\" or run the tests "
    "with scripts/test.sh";

// The server's settings, or nothing when the environment lacks them.
inline std::unique_ptr<TestServer> TestServerFromEnv() {
  const char* endpoint = std::getenv("RC_TEST_S3_ENDPOINT");
  const char* access = std::getenv("RC_TEST_S3_ACCESS_KEY");
  const char* secret = std::getenv("RC_TEST_S3_SECRET_KEY");
  if (endpoint == nullptr || access == nullptr || secret == nullptr || *endpoint == '\0')
    return nullptr;
  return std::make_unique<TestServer>(TestServer{endpoint, access, secret});
}

inline Options TestOptions(const TestServer& server) {
  Options o;
  o.endpoint = server.endpoint;
  o.access_key = server.access_key;
  o.secret_key = server.secret_key;
  o.use_ssl = false;
  o.region = "dc1";
  return o;
}

// A valid bucket name (3-63 characters, lower case) unique to this process and call.
inline std::string UniqueBucket(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const unsigned kSalt = std::random_device{}();
  std::string name = "rc-" + prefix + "-" + std::to_string(::getpid()) + "-" +
                     std::to_string(kSalt % 100000) + "-" + std::to_string(counter.fetch_add(1));
  for (char& c : name) {
    c = text::AsciiLower(c);
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) c = '-';
  }
  if (name.size() > 63) name.resize(63);
  while (name.back() == '-') name.pop_back();
  return name;
}

// Multipart uploads begun in bucket and neither completed nor aborted, as the server lists them.
inline int UploadsInProgress(const Options& options, const std::string& bucket) {
  internal::Transport t(options);
  internal::Request req;
  req.method = "GET";
  req.bucket = bucket;
  req.query.emplace_back("uploads", "");
  internal::Response resp;
  errors::Error err = t.Execute(req, resp);
  EXPECT_TRUE(err.ok()) << err.text();
  int n = 0;
  for (size_t pos = 0; (pos = resp.body.find("<Upload>", pos)) != std::string::npos; ++pos) ++n;
  return n;
}

}  // namespace rc::s3::testing
