// The multipart upload (upload.cpp): failed parts and a completion that fails inside. Against the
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

// Part 2 is refused while the other parts succeed. The caller must get that part's error, the
// upload must be aborted by its ID, and no completion may be sent.
TEST(Multipart, FailedPartAbortsTheUpload) {
  // Ignores the offset and holds no state, so parallel workers can read any part from it.
  class Zeros : public UploadSource {
   public:
    errors::Result<size_t> ReadAt(int64_t, std::span<char> buf) const override {
      std::memset(buf.data(), 0, buf.size());
      return buf.size();
    }
  } zeros;
  ScriptedServer server([](const Received& r, int) {
    // Matches only the creating request: a completion has "?uploadId=" in its target, which does
    // not contain "?uploads".
    if (r.method == "POST" && r.target.find("?uploads") != std::string::npos) {
      return Reply{Answer(200, "OK",
                          "<InitiateMultipartUploadResult><UploadId>U-1</UploadId></"
                          "InitiateMultipartUploadResult>")};
    }
    if (r.method == "PUT" && r.target.find("partNumber=2") != std::string::npos) {
      return Reply{Answer(403, "Forbidden", ErrorBody("AccessDenied"))};
    }
    if (r.method == "PUT") return Reply{Answer(200, "OK", "", "ETag: \"p\"\r\n")};
    if (r.method == "DELETE") return Reply{Answer(204, "No Content", "")};
    return Reply{Answer(400, "Bad Request", ErrorBody("Unexpected"))};
  });
  // Three full parts at 5 MiB each, so the refused part has a neighbour on both sides.
  int64_t size = 3 * (5LL << 20);
  auto client = ClientFor(server.endpoint());
  auto put = client->PutObject("bucket", "key", zeros, size);
  ASSERT_FALSE(put.ok());
  // The server saw partNumber=2, which is index 1 in the uploader; the message uses the number
  // from the request.
  EXPECT_EQ(put.error().text(), "upload part 2: AccessDenied: Access Denied");
  // The wrapping with "upload part 2" must not hide the S3 error code from callers.
  EXPECT_EQ(AsErrorResponse(put.error())->code, "AccessDenied");
  // The abort runs in the background.
  bool aborted = false;
  // Polls for at most 200 * 50 ms = 10 s and stops as soon as the DELETE has been seen.
  for (int i = 0; i < 200 && !aborted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const Received& r : server.received()) {
      if (r.method == "DELETE" && r.target == "/bucket/key?uploadId=U-1") aborted = true;
    }
  }
  EXPECT_TRUE(aborted);
  // A POST that carries an upload ID is a completion, which must not follow a failed part.
  for (const Received& r : server.received()) {
    if (r.method == "POST" && r.target.find("uploadId=") != std::string::npos) {
      ADD_FAILURE() << "completed a failed upload: " << r.target;
    }
  }
  EXPECT_TRUE(client->StopAborts().empty());
}

// Two failures happen at different levels: a 503 for part 1, and an <Error> document inside a 200
// answer to the completion. The upload must get over both.
TEST(Multipart, TransientPartFailureAndErrorInsideCompletionAreRetried) {
  class Zeros : public UploadSource {
   public:
    errors::Result<size_t> ReadAt(int64_t, std::span<char> buf) const override {
      std::memset(buf.data(), 0, buf.size());
      return buf.size();
    }
  } zeros;
  std::atomic<int> part_failures{0};
  std::atomic<int> completions{0};
  ScriptedServer server([&](const Received& r, int) {
    if (r.method == "POST" && r.target.find("?uploads") != std::string::npos) {
      return Reply{Answer(200, "OK",
                          "<InitiateMultipartUploadResult><UploadId>U-2</UploadId></"
                          "InitiateMultipartUploadResult>")};
    }
    if (r.method == "PUT") {
      // The counter goes up only for part 1, because && skips it for other targets. PartWorker
      // calls Execute once per part, so the repeat has to come from the transport.
      if (r.target.find("partNumber=1") != std::string::npos && part_failures.fetch_add(1) == 0) {
        return Reply{Answer(503, "Service Unavailable", ErrorBody("SlowDown"))};
      }
      // Builds a distinct ETag from the part number, "e1" or "e2". The 11 is the length of
      // "partNumber=", and one digit is enough for two parts.
      return Reply{
          Answer(200, "OK", "",
                 "ETag: \"e" + r.target.substr(r.target.find("partNumber=") + 11, 1) + "\"\r\n")};
    }
    if (r.method == "POST") {
      // The creating POST was answered above, so this one is a completion; the first gets the
      // error.
      if (completions.fetch_add(1) == 0)
        return Reply{Answer(200, "OK", ErrorBody("InternalError"))};
      // The repeated body must still pair each part number with its own ETag, quotes escaped.
      if (r.body.find("<PartNumber>1</PartNumber><ETag>&quot;e1&quot;</ETag>") ==
              std::string::npos ||
          r.body.find("<PartNumber>2</PartNumber><ETag>&quot;e2&quot;</ETag>") ==
              std::string::npos) {
        return Reply{Answer(400, "Bad Request", ErrorBody("InvalidPart"))};
      }
      return Reply{Answer(200, "OK",
                          "<CompleteMultipartUploadResult><ETag>&quot;abc-2&quot;</ETag></"
                          "CompleteMultipartUploadResult>")};
    }
    return Reply{Answer(400, "Bad Request", ErrorBody("Unexpected"))};
  });
  // One byte over 5 MiB: with parts of that size, a full part and a last one of a single byte.
  int64_t size = (5LL << 20) + 1;
  auto put = ClientFor(server.endpoint())->PutObject("bucket", "key", zeros, size);
  ASSERT_TRUE(put.ok()) << put.error().text();
  // The answer holds the ETag in &quot; entities, which are decoded and then trimmed off.
  EXPECT_EQ(put->etag, "abc-2");
  EXPECT_EQ(put->parts, 2);
  // One failed completion and one repeat, with no further attempt after the success.
  EXPECT_EQ(completions.load(), 2);
}

}  // namespace
}  // namespace rc::s3
