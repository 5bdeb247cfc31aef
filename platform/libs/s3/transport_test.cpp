// The transport (transport.cpp): requests over pooled connections, keys in the URL. Against the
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
#include "platform/libs/s3/transport.h"

namespace rc::s3 {
namespace {

using namespace ::rc::s3::testing;  // NOLINT(google-build-using-namespace)

TEST(Requests, ConnectionsAreReused) {
  ScriptedServer server([](const Received&, int) { return Reply{Answer(200, "OK", "")}; });
  auto c = ClientFor(server.endpoint());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->BucketExists("b").ok());
  EXPECT_EQ(server.requests(), 5);
  // The calls run one after another, so each gets the handle, and with it the open connection,
  // that the previous one gave back.
  EXPECT_EQ(server.connections(), 1);
}

TEST(Keys, OddKeysTravelEncodedAndUnchanged) {
  ScriptedServer server([](const Received&, int) { return Reply{Answer(204, "No Content", "")}; });
  auto c = ClientFor(server.endpoint());
  ASSERT_TRUE(c->RemoveObject("b", "a/../b c?d#e%f").ok());
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  // Dot segments are not squashed and reserved characters are encoded.
  EXPECT_EQ(got[0].target, "/b/a/../b%20c%3Fd%23e%25f");
}

}  // namespace
}  // namespace rc::s3
