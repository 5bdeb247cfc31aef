// An object read as stretches in flight at once (stretched_stream.cpp). Against the scripted server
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

// "bytes=<first>-<last>" as the client asks for a stretch; false for anything else.
bool ParseRangeHeader(std::string_view range, long long& first, long long& last) {
  constexpr std::string_view kUnit = "bytes=";
  size_t dash = range.find('-');
  if (range.substr(0, kUnit.size()) != kUnit || dash == std::string_view::npos) return false;
  const char* end = range.data() + range.size();
  auto a = std::from_chars(range.data() + kUnit.size(), range.data() + dash, first);
  auto b = std::from_chars(range.data() + dash + 1, end, last);
  return a.ec == std::errc() && a.ptr == range.data() + dash && b.ec == std::errc() && b.ptr == end;
}

// Reads with several ranged GETs in flight, against servers that answer ranges well, not at all,
// wrongly, or break off in the middle of one.
TEST(ObjectStream, StretchedReadsDeliverTheObjectInOrderOrFail) {
  const int64_t mib = 1 << 20;
  struct Case {
    const char* what;
    int64_t size;
    // How the server answers a request for [first, last] of the object (n: request number).
    enum { kRanges, kIgnoresRanges, kWrongRange, kRangePastTheEnd, kBreaksOnce } server;
    std::vector<std::string> want_ranges;  // the Range header of each request, in order
    std::string want_error;                // empty: the whole object arrives
  } cases[] = {
      {"ranges served",
       2 * mib + mib / 2,
       Case::kRanges,
       {"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-2621439"},
       ""},
      {"shorter than one stretch", 1000, Case::kRanges, {"bytes=0-1048575"}, ""},
      {"exactly one stretch", mib, Case::kRanges, {"bytes=0-1048575"}, ""},
      {"empty object: no first byte to ask for", 0, Case::kRanges, {"bytes=0-1048575", ""}, ""},
      {"server without ranges sends it whole",
       3 * mib,
       Case::kIgnoresRanges,
       {"bytes=0-1048575"},
       ""},
      {"a later stretch answered with another range",
       2 * mib,
       Case::kWrongRange,
       {"bytes=0-1048575", "bytes=1048576-2097151"},
       "does not continue the object"},
      {"a first stretch said to run past the object's end",
       2 * mib,
       Case::kRangePastTheEnd,
       {"bytes=0-1048575"},
       "does not hold the stretch asked for"},
      {"a later stretch broken off is resumed where it stopped",
       2 * mib,
       Case::kBreaksOnce,
       {"bytes=0-1048575", "bytes=1048576-2097151", "bytes=1148576-2097151"},
       ""},
  };
  for (const Case& c : cases) {
    std::string object(static_cast<size_t>(c.size), '\0');
    for (size_t i = 0; i < object.size(); ++i)
      object[i] = static_cast<char>((i * 7 + i / 991) & 0xff);
    std::atomic<bool> broke{false};
    ScriptedServer server([&](const Received& r, int) {
      std::string range = HeaderValue(r.head, "range");
      long long first = 0, last = 0;
      if (range.empty() || c.server == Case::kIgnoresRanges ||
          !ParseRangeHeader(range, first, last)) {
        return Reply{Answer(200, "OK", object, "ETag: \"v1\"\r\n")};
      }
      if (c.size == 0)
        return Reply{Answer(416, "Range Not Satisfiable", ErrorBody("InvalidRange"))};
      if (first > 0 && HeaderValue(r.head, "if-match") != "\"v1\"")
        return Reply{Answer(400, "Bad Request", ErrorBody("NoIfMatch"))};
      last = std::min<long long>(last, c.size - 1);
      std::string body = object.substr(first, last - first + 1);
      long long shown = first;
      if (c.server == Case::kWrongRange && first > 0) shown = first + 1;
      // Taken at its word, a total shorter than the range would cut the object short.
      const int64_t total = c.server == Case::kRangePastTheEnd ? mib / 2 : c.size;
      std::string head = "Content-Range: bytes " + std::to_string(shown) + "-" +
                         std::to_string(shown + last - first) + "/" + std::to_string(total) +
                         "\r\nETag: \"v1\"\r\n";
      if (c.server == Case::kBreaksOnce && first == mib && !broke.exchange(true)) {
        return Reply{
            "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n" + head + "\r\n" + body.substr(0, 100000),
            true};
      }
      return Reply{Answer(206, "Partial Content", body, head)};
    });
    Options o;
    o.endpoint = server.endpoint();
    o.access_key = "AK";
    o.secret_key = "SK";
    o.retry.base_delay = std::chrono::milliseconds(1);
    o.download_streams = 2;
    o.range_size = mib;
    auto client = Client::New(o);
    ASSERT_TRUE(client.ok()) << client.error().text();
    auto reader = (*client)->GetObject("bucket", "key");
    std::string got;
    errors::Error err;
    if (!reader.ok()) {
      err = reader.error();  // a first answer that is no good fails the opening
    } else {
      EXPECT_EQ((*reader)->Stat()->size, c.size) << c.what;
      EXPECT_EQ((*reader)->Stat()->etag, "v1") << c.what;
      err = ReadToEnd(**reader, 3000, got);  // reads that straddle the stretches' ends
      reader->reset();
    }
    std::vector<std::string> ranges;
    for (const Received& r : server.received()) ranges.push_back(HeaderValue(r.head, "range"));
    std::sort(ranges.begin() + (ranges.empty() ? 0 : 1), ranges.end());  // later ones race
    if (c.want_error.empty()) {
      EXPECT_TRUE(err.ok()) << c.what << ": " << err.text();
      EXPECT_TRUE(got == object) << c.what << ": " << got.size() << " of " << object.size();
    } else {
      EXPECT_NE(err.text().find(c.want_error), std::string::npos) << c.what << ": " << err.text();
      EXPECT_LE(got.size(), object.size()) << c.what;
    }
    EXPECT_EQ(ranges, c.want_ranges) << c.what;
  }
}

}  // namespace
}  // namespace rc::s3
