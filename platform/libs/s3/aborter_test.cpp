// The aborter of left-over multipart uploads (aborter.cpp): repeats in the background, what is
// left when it stops. Against the scripted server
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

// A multipart upload whose parts are refused; DELETE answers as the handler says.
class AbortScript {
 public:
  using DeleteHandler = std::function<Reply(int)>;  // number of the DELETE, from 0
  explicit AbortScript(DeleteHandler on_delete)
      : on_delete_(std::move(on_delete)),
        server_([this](const Received& r, int) { return Handle(r); }) {}

  ScriptedServer& server() { return server_; }
  int deletes() const { return deletes_.load(); }

  // Runs a 2-part upload that fails.
  void FailUpload(Client& client) {
    class Zeros : public UploadSource {
     public:
      errors::Result<size_t> ReadAt(int64_t, std::span<char> buf) const override {
        std::memset(buf.data(), 0, buf.size());
        return buf.size();
      }
    } zeros;
    auto put = client.PutObject("bucket", "key", zeros, (5LL << 20) + 1);
    EXPECT_FALSE(put.ok());
    if (!put.ok()) {
      EXPECT_EQ(AsErrorResponse(put.error())->code, "AccessDenied") << put.error().text();
    }
  }

 private:
  Reply Handle(const Received& r) {
    if (r.method == "POST") {
      return Reply{Answer(200, "OK",
                          "<InitiateMultipartUploadResult><UploadId>U-3</UploadId></"
                          "InitiateMultipartUploadResult>")};
    }
    if (r.method == "PUT") return Reply{Answer(403, "Forbidden", ErrorBody("AccessDenied"))};
    if (r.method == "DELETE") return on_delete_(deletes_.fetch_add(1));
    return Reply{Answer(400, "Bad Request", ErrorBody("Unexpected"))};
  }

  DeleteHandler on_delete_;
  std::atomic<int> deletes_{0};
  ScriptedServer server_;
};

std::shared_ptr<Client> AbortingClient(const std::string& endpoint,
                                       std::chrono::milliseconds give_up_after,
                                       std::shared_ptr<clock::Clock> clock = nullptr) {
  Options o;
  o.clock = std::move(clock);
  o.endpoint = endpoint;
  o.access_key = "AK";
  o.secret_key = "SK";
  o.retry.base_delay = std::chrono::milliseconds(20);
  o.retry.max_delay = std::chrono::milliseconds(20);
  o.abort_retry_for = give_up_after;
  o.part_size = 5LL << 20;
  auto c = Client::New(o);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return *c;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(Multipart, AbortIsRepeatedInTheBackgroundUntilConfirmed) {
  // Held, refused, dropped, failed: the abort goes on without the failed call waiting for it,
  // and stops at the first confirmation (404 NoSuchUpload confirms as well as 204).
  for (int confirm : {204, 404}) {
    AbortScript script([confirm](int n) {
      switch (n) {
        case 0:
          return Reply{Answer(503, "Service Unavailable", ErrorBody("SlowDown")), false,
                       std::chrono::seconds(3)};
        case 1: return Reply{"", true};
        case 2: return Reply{Answer(500, "Internal Server Error", ErrorBody("InternalError"))};
        default:
          return Reply{confirm == 204 ? Answer(204, "No Content", "")
                                      : Answer(404, "Not Found", ErrorBody("NoSuchUpload"))};
      }
    });
    auto clock = std::make_shared<clock::FakeClock>();
    auto client = AbortingClient(script.server().endpoint(), std::chrono::minutes(10), clock);
    script.FailUpload(*client);
    EXPECT_LE(script.deletes(), 1) << "the failure waited for the abort";
    // Each failed DELETE is followed by a pause (at most 120 ms here) on the clock; after the
    // confirming one the thread waits for the next upload, without deadline. No DELETE goes out
    // while a wait lasts, so the count read at the start of a wait is that wait's.
    int64_t waits = 1;
    for (;; ++waits) {
      ASSERT_TRUE(clock->AwaitWaitsStarted(waits)) << script.deletes();
      if (script.deletes() >= 4) break;
      ASSERT_LT(waits, 10) << "no confirmation";
      clock->Advance(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(script.deletes(), 4);
    clock->Advance(std::chrono::hours(1));
    EXPECT_EQ(script.deletes(), 4) << "repeated after the storage confirmed";
    EXPECT_EQ(clock->WaitsStarted(), waits);
    EXPECT_TRUE(client->StopAborts().empty());
  }
}

TEST(Multipart, UnconfirmedAbortsAreNamedWhenStopped) {
  // Still trying: a DELETE in flight is cancelled, and the upload is named.
  {
    AbortScript script([](int) { return Reply{"", false, std::chrono::seconds(20)}; });
    auto client = AbortingClient(script.server().endpoint(), std::chrono::minutes(10));
    script.FailUpload(*client);
    ASSERT_TRUE(WaitFor([&] { return script.deletes() >= 1; }, std::chrono::seconds(5)));
    auto start = std::chrono::steady_clock::now();
    auto pending = client->StopAborts(std::chrono::milliseconds(500));
    // The request in flight is cancelled, and the last try ends with its time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].bucket, "bucket");
    EXPECT_EQ(pending[0].key, "key");
    EXPECT_EQ(pending[0].upload_id, "U-3");
    // Uploads that fail afterwards are not aborted in the background; the next call tries them
    // once and names them.
    int before = script.deletes();
    script.FailUpload(*client);
    EXPECT_EQ(script.deletes(), before);
    EXPECT_EQ(client->StopAborts(std::chrono::milliseconds(300)).size(), 1u);
    EXPECT_EQ(script.deletes(), before + 1);
  }
  // Given up after its time: no more requests, but still named.
  {
    AbortScript script(
        [](int) { return Reply{Answer(503, "Service Unavailable", ErrorBody("SlowDown"))}; });
    auto clock = std::make_shared<clock::FakeClock>();
    auto client = AbortingClient(script.server().endpoint(), std::chrono::milliseconds(400), clock);
    script.FailUpload(*client);
    // DELETEs at 0, 200 and 400 ms on the clock; the third finds the 400 ms spent.
    for (int pause = 1; pause <= 2; ++pause) {
      ASSERT_TRUE(clock->AwaitWaitsStarted(pause));
      clock->Advance(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(clock->AwaitWaitsStarted(3));  // idle: given up
    EXPECT_EQ(script.deletes(), 3);
    clock->Advance(std::chrono::hours(1));
    EXPECT_EQ(script.deletes(), 3) << "repeated after giving up";
    EXPECT_EQ(clock->WaitsStarted(), 3);
    auto pending = client->StopAborts();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].upload_id, "U-3");
  }
}

TEST(Multipart, AStorageBackJustBeforeShutdownGetsTheLastAbort) {
  // The background abort waits out a long pause after its first failure; the storage is back
  // before the pause ends, when the service stops: the last try removes the parts.
  std::atomic<bool> back{false};
  AbortScript script([&](int) {
    return back ? Reply{Answer(204, "No Content", "")}
                : Reply{Answer(503, "Service Unavailable", ErrorBody("SlowDown"))};
  });
  Options o;
  o.endpoint = script.server().endpoint();
  o.access_key = "AK";
  o.secret_key = "SK";
  o.retry.base_delay = std::chrono::seconds(60);  // the next background try is minutes away
  o.retry.max_delay = std::chrono::seconds(60);
  o.part_size = 5LL << 20;
  auto client = Client::New(o);
  ASSERT_TRUE(client.ok()) << client.error().text();
  script.FailUpload(**client);
  ASSERT_TRUE(WaitFor([&] { return script.deletes() >= 1; }, std::chrono::seconds(5)));
  back = true;
  const int before = script.deletes();
  EXPECT_TRUE((*client)->StopAborts().empty()) << "the confirmed abort is still named";
  EXPECT_EQ(script.deletes(), before + 1);
  // Without time for a last try, an unconfirmed abort is named at once.
  back = false;
  script.FailUpload(**client);
  EXPECT_EQ((*client)->StopAborts(std::chrono::milliseconds(0)).size(), 1u);
}

}  // namespace
}  // namespace rc::s3
