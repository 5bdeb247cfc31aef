#include "platform/libs/curl/callbacks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/libs/curl/easy_handle.h"
#include "platform/libs/curl/server_for_test.h"

namespace rc::curl {
namespace {

enum class Where { kNowhere, kHeader, kWrite, kRead, kProgress };
enum class Throw { kBadAlloc, kRuntimeError, kInt };

// Counts the calls whose body ran, and throws from the first call at `where`.
class Receiver : public Callbacks {
 public:
  Receiver(Where where, Throw what) : where_(where), what_(what) {}

  size_t OnHeader(const char*, size_t n) override {
    Hit(Where::kHeader, headers);
    return n;
  }
  size_t OnWrite(const char*, size_t n) override {
    Hit(Where::kWrite, writes);
    received += n;
    return n;
  }
  size_t OnRead(char* buffer, size_t capacity) override {
    Hit(Where::kRead, reads);
    size_t n = std::min(capacity, kUploadSize - sent);
    std::memset(buffer, 'y', n);
    sent += n;
    return n;
  }
  int OnProgress(curl_off_t, curl_off_t, curl_off_t, curl_off_t) override {
    Hit(Where::kProgress, progress);
    return 0;
  }

  static constexpr size_t kUploadSize = size_t{64} * 1024;
  int headers = 0, writes = 0, reads = 0, progress = 0;
  size_t received = 0, sent = 0;

 private:
  void Hit(Where here, int& count) {
    ++count;
    if (here != where_) return;
    switch (what_) {
      case Throw::kBadAlloc: throw std::bad_alloc();
      case Throw::kRuntimeError: throw std::runtime_error("disk on fire");
      case Throw::kInt: throw 7;
    }
  }
  Where where_;
  Throw what_;
};

struct Case {
  const char* name;
  Where where;
  Throw what;
  CURLcode code;      // what curl_easy_perform returns
  const char* error;  // CaughtError's text
};

// Header and write aborts read as a failed write, read and progress aborts as an aborted callback.
const Case kCases[] = {
    {"header, out of memory", Where::kHeader, Throw::kBadAlloc, CURLE_WRITE_ERROR, "out of memory"},
    {"header, exception", Where::kHeader, Throw::kRuntimeError, CURLE_WRITE_ERROR,
     "libcurl callback failed: disk on fire"},
    {"write, out of memory", Where::kWrite, Throw::kBadAlloc, CURLE_WRITE_ERROR, "out of memory"},
    {"write, not an exception", Where::kWrite, Throw::kInt, CURLE_WRITE_ERROR,
     "libcurl callback failed: unknown exception"},
    {"read, out of memory", Where::kRead, Throw::kBadAlloc, CURLE_ABORTED_BY_CALLBACK,
     "out of memory"},
    {"read, exception", Where::kRead, Throw::kRuntimeError, CURLE_ABORTED_BY_CALLBACK,
     "libcurl callback failed: disk on fire"},
    {"progress, out of memory", Where::kProgress, Throw::kBadAlloc, CURLE_ABORTED_BY_CALLBACK,
     "out of memory"},
    {"progress, not an exception", Where::kProgress, Throw::kInt, CURLE_ABORTED_BY_CALLBACK,
     "libcurl callback failed: unknown exception"},
};

// A download (GET /body), or an upload (PUT /upload) when the read callback is the one tested.
CURLcode Transfer(CURL* h, const testing::TestServer& server, Receiver& receiver, bool upload) {
  std::string url = server.Url(upload ? "/upload" : "/body");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  SetHeaderCallback(h, receiver);
  SetWriteCallback(h, receiver);
  SetProgressCallback(h, receiver);
  if (upload) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(Receiver::kUploadSize));
    SetReadCallback(h, receiver);
  }
  return curl_easy_perform(h);
}

TEST(Callbacks, AThrowingBodyEndsTheTransferWithAnError) {
  testing::TestServer server;
  EasyHandle handle = EasyHandle::New();
  ASSERT_TRUE(handle);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    handle.Reset();
    Receiver receiver(c.where, c.what);
    EXPECT_EQ(Transfer(handle.get(), server, receiver, c.where == Where::kRead), c.code);
    EXPECT_TRUE(receiver.caught());
    EXPECT_EQ(receiver.CaughtError().text(), c.error);
    // After the throw libcurl is answered without running any body again.
    int ran = c.where == Where::kHeader  ? receiver.headers
              : c.where == Where::kWrite ? receiver.writes
              : c.where == Where::kRead  ? receiver.reads
                                         : receiver.progress;
    EXPECT_EQ(ran, 1);
    EXPECT_LT(receiver.received, testing::kBodySize);
  }
  // The handle still works.
  handle.Reset();
  Receiver calm(Where::kNowhere, Throw::kBadAlloc);
  ASSERT_EQ(Transfer(handle.get(), server, calm, false), CURLE_OK);
  EXPECT_FALSE(calm.caught());
  EXPECT_TRUE(calm.CaughtError().ok());
  EXPECT_EQ(calm.received, testing::kBodySize);
}

TEST(Callbacks, AnUploadThatThrowsNowhereArrivesWhole) {
  testing::TestServer server;
  EasyHandle handle = EasyHandle::New();
  ASSERT_TRUE(handle);
  Receiver calm(Where::kNowhere, Throw::kBadAlloc);
  ASSERT_EQ(Transfer(handle.get(), server, calm, true), CURLE_OK);
  EXPECT_FALSE(calm.caught());
  EXPECT_EQ(calm.sent, Receiver::kUploadSize);
  long status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace rc::curl
