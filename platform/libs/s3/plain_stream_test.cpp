// An object read as one stream (plain_stream.cpp): resumed transfers, a changed object, short
// bodies, a reader destroyed while the server is silent. Against the scripted server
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

// Feeds the reader returned by GetObject with transfers that stop short of their Content-Length,
// and checks what its Read calls hand out. The handler given to ScriptedServer can choose a reply
// by the request's number, counted from 0, or by its head; the flag after a reply's text tells
// whether the connection closes once that text is sent. Read gives a byte count, 0 at the clean
// end of the object, or an error, so the tests tell a finished object from a cut one by that 0.
TEST(ObjectStream, ResumesABrokenTransferWhereItStopped) {
  std::string object(100000, '\0');
  // The repeating alphabet makes a wrong offset visible: byte 40000 is 'm' (40000 % 26 = 12), so a
  // resume that started over at 'a' would fail the comparison even with the right total size.
  for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>('a' + i % 26);
  ScriptedServer server([&](const Received& r, int n) {
    if (n == 0) {
      // Headers for the whole object, 40000 bytes, then the connection breaks.
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nETag: \"v1\"\r\n\r\n" +
                       object.substr(0, 40000),
                   true};
    }
    // The resume must ask for exactly the missing bytes and pin the version by its ETag; without
    // the If-Match, bytes of two versions could be joined unnoticed.
    if (HeaderValue(r.head, "range") != "bytes=40000-" ||
        HeaderValue(r.head, "if-match") != "\"v1\"") {
      return Reply{Answer(400, "Bad Request", ErrorBody("UnexpectedResume"))};
    }
    return Reply{Answer(206, "Partial Content", object.substr(40000),
                        "Content-Range: bytes 40000-99999/100000\r\nETag: \"v1\"\r\n")};
  });
  auto reader = ClientFor(server.endpoint())->GetObject("bucket", "key");
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  std::string got;
  std::vector<char> buf(1024);
  for (;;) {
    auto n = (*reader)->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got.size(), object.size());
  // Compared as a bool, since EXPECT_EQ would print both 100000-byte strings on a failure.
  EXPECT_TRUE(got == object);
  EXPECT_EQ(server.requests(), 2);
}

TEST(ObjectStream, ObjectReplacedDuringTransferIsAnError) {
  ScriptedServer server([](const Received&, int n) {
    if (n == 0)
      return Reply{
          "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"v1\"\r\n\r\n" + std::string(300, 'x'),
          true};
    // 412 is the answer to an If-Match that no longer holds: the key now has another ETag than
    // "v1".
    return Reply{Answer(412, "Precondition Failed", ErrorBody("PreconditionFailed"))};
  });
  auto reader = ClientFor(server.endpoint())->GetObject("bucket", "key");
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  std::vector<char> buf(4096);
  size_t total = 0;
  errors::Error err;
  for (;;) {
    auto n = (*reader)->Read(buf);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    // A 0 here would pass 300 of 1000 bytes off as the whole object. The assertion also keeps the
    // loop from spinning on repeated zeros.
    ASSERT_NE(*n, 0u) << "end of object reported for a broken transfer";
    total += *n;
  }
  EXPECT_EQ(total, 300u);  // the bytes that did arrive are handed out first
  EXPECT_NE(err.text().find("object changed while being read"), std::string::npos) << err.text();
  // And the error stays.
  EXPECT_FALSE((*reader)->Read(buf).ok());
}

TEST(ObjectStream, GivesUpWhenResumingKeepsFailing) {
  // The script ignores any range and sends the same first 10 of 1000 bytes each time, so the
  // object can't be completed.
  ScriptedServer server([](const Received&, int) {
    return Reply{
        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"v1\"\r\n\r\n" + std::string(10, 'x'),
        true};
  });
  auto reader = ClientFor(server.endpoint(), 3)->GetObject("bucket", "key");
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  std::vector<char> buf(4096);
  errors::Error err;
  // The bound of 100 reads keeps the test finite: if no error comes by then, the check after the
  // loop fails.
  for (int i = 0; i < 100 && err.ok(); ++i) {
    auto n = (*reader)->Read(buf);
    if (!n.ok()) err = n.error();
  }
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(IsNotFound(err));
}

TEST(ObjectStream, ShortBodyIsNeverTakenForTheWholeObject) {
  // A server that closes early on every try: the reader must not report a clean end.
  ScriptedServer server([](const Received& r, int) {
    // Only a resume carries a Range header, so the first request gets 20 of 50 bytes and the later
    // ones a 500.
    if (!HeaderValue(r.head, "range").empty())
      return Reply{Answer(500, "Internal Server Error", ErrorBody("InternalError"))};
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n" + std::string(20, 'y'), true};
  });
  auto reader = ClientFor(server.endpoint(), 2)->GetObject("bucket", "key");
  ASSERT_TRUE(reader.ok());
  std::vector<char> buf(100);
  size_t total = 0;
  for (;;) {
    auto n = (*reader)->Read(buf);
    // Whichever error comes is accepted; what fails the test is a 0.
    if (!n.ok()) break;
    ASSERT_NE(*n, 0u) << "clean end after " << total << " of 50 bytes";
    total += *n;
  }
}

TEST(ObjectStream, DestroyingAReaderWhileTheServerIsSilentReturns) {
  ScriptedServer server([](const Received&, int) {
    // Headers and a little, then silence for longer than the test.
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(10, 'z'), false};
  });
  auto reader = ClientFor(server.endpoint())->GetObject("bucket", "key");
  ASSERT_TRUE(reader.ok());
  std::vector<char> buf(100);
  // One successful read first makes sure the body has begun, so the reader is destroyed in the
  // middle of a transfer.
  ASSERT_TRUE((*reader)->Read(buf).ok());
  reader->reset();  // must not wait for the stall time-out
}

}  // namespace
}  // namespace rc::s3
