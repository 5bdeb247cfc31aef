// Storage faults timed: how long a task takes to fail against a storage that accepts
// connections and then says nothing, and which storage outages an upload rides out. The client
// runs at its defaults; a fault-injecting proxy stands between it and the server named by
// RC_TEST_S3_ENDPOINT, RC_TEST_S3_ACCESS_KEY, RC_TEST_S3_SECRET_KEY.
//
// Usage: s3_faults_bench [silent] [outage SECONDS...]
//   silent: one download call, and an upload of 3 MiB (one PUT) and of 20 MiB (multipart) with
//           3 attempts each, as the service makes them (S3_SAVE_ATTEMPTS default).
//   outage: for each length, an upload of 3 MiB throttled to 1 MiB/s whose storage goes away
//           (connections refused and reset) after 1 MiB has gone up, for that many seconds.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/libs/s3/s3.h"
#include "testing/faultproxy/fault_proxy.h"

namespace {

using Clock = std::chrono::steady_clock;

class Zeros : public rc::s3::UploadSource {
 public:
  rc::errors::Result<size_t> ReadAt(int64_t, std::span<char> buf) const override {
    std::memset(buf.data(), 0, buf.size());
    return buf.size();
  }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

int main(int argc, char** argv) {
  rc::s3::Options direct;
  direct.endpoint = Env("RC_TEST_S3_ENDPOINT");
  direct.access_key = Env("RC_TEST_S3_ACCESS_KEY");
  direct.secret_key = Env("RC_TEST_S3_SECRET_KEY");
  if (direct.endpoint.empty()) {
    std::fprintf(stderr, "s3_faults_bench: RC_TEST_S3_* not set\n");
    return 2;
  }
  auto admin = rc::s3::Client::New(direct);
  if (!admin.ok()) {
    std::fprintf(stderr, "s3_faults_bench: %s\n", admin.error().text().c_str());
    return 1;
  }
  const std::string bucket = "rc-faults-bench-" + std::to_string(::getpid());
  if (auto err = (*admin)->MakeBucket(bucket); !err.ok()) {
    std::fprintf(stderr, "s3_faults_bench: make bucket: %s\n", err.text().c_str());
    return 1;
  }
  Zeros zeros;
  if (auto put = (*admin)->PutObject(bucket, "object", zeros, 1 << 20); !put.ok()) {
    std::fprintf(stderr, "s3_faults_bench: put: %s\n", put.error().text().c_str());
    return 1;
  }

  auto proxy = rc::faultproxy::FaultProxy::Start(direct.endpoint);
  if (!proxy.ok()) {
    std::fprintf(stderr, "s3_faults_bench: %s\n", proxy.error().text().c_str());
    return 1;
  }
  rc::s3::Options options = direct;
  options.endpoint = (*proxy)->endpoint();
  auto client = rc::s3::Client::New(options);
  if (!client.ok()) return 1;

  for (int i = 1; i < argc; ++i) {
    std::string mode = argv[i];
    if (mode == "silent") {
      (*proxy)->SetStalled(true);
      auto start = Clock::now();
      auto reader = (*client)->GetObject(bucket, "object");
      std::printf("silent storage: download failed after %.1f s (%s)\n",
                  Seconds(Clock::now() - start),
                  reader.ok() ? "no failure!" : reader.error().text().c_str());
      for (int64_t size : {int64_t{3} << 20, int64_t{20} << 20}) {
        start = Clock::now();
        rc::errors::Error last;
        for (int attempt = 0; attempt < 3; ++attempt) {
          auto put = (*client)->PutObject(bucket, "upload", zeros, size);
          last = put.ok() ? rc::errors::Error() : put.error();
        }
        std::printf("silent storage: upload of %lld MiB, 3 attempts, failed after %.1f s (%s)\n",
                    static_cast<long long>(size >> 20), Seconds(Clock::now() - start),
                    !last.ok() ? last.text().c_str() : "no failure!");
        std::fflush(stdout);
      }
      (*proxy)->SetStalled(false);
    } else if (mode == "outage") {
      for (++i; i < argc; ++i) {
        int seconds = std::stoi(argv[i]);
        (*proxy)->SetThrottle(1 << 20);
        int64_t before = (*proxy)->bytes_to_server();
        auto start = Clock::now();
        auto put = std::async(std::launch::async, [&] {
          return (*client)->PutObject(bucket, "upload", zeros, 3 << 20);
        });
        while ((*proxy)->bytes_to_server() - before < (1 << 20))
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (*proxy)->SetDown(true);
        bool done_early = put.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
        (*proxy)->SetThrottle(0);
        (*proxy)->SetDown(false);
        auto result = put.get();
        std::printf("outage of %d s during an upload: %s after %.1f s%s%s\n", seconds,
                    result.ok() ? "stored" : "failed", Seconds(Clock::now() - start),
                    done_early ? " (ended while the storage was away)" : "",
                    result.ok() ? "" : (": " + result.error().text()).c_str());
        std::fflush(stdout);
      }
    }
  }
  // Tidying up the bucket; a failure here changes no figure.
  (void)(*admin)->RemoveObject(bucket, "object");
  (void)(*admin)->RemoveObject(bucket, "upload");
  (*admin)->StopAborts();
  for (const auto& p : (*client)->StopAborts()) {
    std::printf("abort not confirmed: %s %s\n", p.key.c_str(), p.upload_id.c_str());
  }
  return !(*admin)->RemoveBucket(bucket).ok() ? 1 : 0;
}
