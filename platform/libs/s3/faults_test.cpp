// The client against the real S3 server through a fault-injecting proxy: storage outages,
// stalls, resets, 503 answers and a private certificate authority.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/libs/s3/s3.h"
#include "platform/libs/s3/s3_server_for_test.h"
#include "platform/libs/s3/transport.h"
#include "testing/faultproxy/fault_proxy.h"
#include "testing/platform_standin/testcerts.h"

namespace rc::s3 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bytes that show any shift, loss or duplication of a range.
class PatternSource : public UploadSource {
 public:
  explicit PatternSource(int64_t size) : size(size) {}
  static char At(int64_t i) {
    uint64_t x = (static_cast<uint64_t>(i) + 1) * 0x9E3779B97F4A7C15ULL;
    return static_cast<char>((x ^ (x >> 29)) & 0xff);
  }
  errors::Result<size_t> ReadAt(int64_t offset, std::span<char> buf) const override {
    if (offset >= size) return size_t{0};
    size_t n =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - offset));
    for (size_t i = 0; i < n; ++i) buf[i] = At(offset + static_cast<int64_t>(i));
    return n;
  }
  int64_t size;
};

// Empty when the object holds exactly the pattern of size bytes, otherwise what differs.
std::string CheckPattern(ObjectReader& reader, int64_t size) {
  std::vector<char> buf(size_t{256} * 1024);
  int64_t at = 0;
  for (;;) {
    auto n = reader.Read(buf);
    if (!n.ok()) return "read error after " + std::to_string(at) + " bytes: " + n.error().text();
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] != PatternSource::At(at + static_cast<int64_t>(i)))
        return "byte " + std::to_string(at + i) + " differs";
    }
    at += static_cast<int64_t>(*n);
  }
  return at == size ? ""
                    : "object ended after " + std::to_string(at) + " of " + std::to_string(size) +
                          " bytes";
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class StorageFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = s3::testing::TestServerFromEnv();
    if (!server_) GTEST_FAIL() << s3::testing::kStartHint;
    auto c = Client::New(s3::testing::TestOptions(*server_));
    ASSERT_TRUE(c.ok()) << c.error().text();
    direct_ = *c;
    bucket_ = s3::testing::UniqueBucket("faults");
    ASSERT_TRUE(direct_->MakeBucket(bucket_).ok()) << "make bucket " << bucket_;
    auto p = faultproxy::FaultProxy::Start(server_->endpoint);
    ASSERT_TRUE(p.ok()) << p.error().text();
    proxy_ = std::move(*p);
  }

  void TearDown() override {
    proxy_.reset();
    if (!direct_) return;
    // Best effort: what is left of a failed test must not fail the next one's set-up.
    for (const auto& key : keys_) (void)direct_->RemoveObject(bucket_, key);
    (void)direct_->RemoveBucket(bucket_);
  }

  // Options for a client that reaches the storage through the proxy, at the real defaults.
  Options Proxied() {
    Options o = s3::testing::TestOptions(*server_);
    o.endpoint = proxy_->endpoint();
    o.part_size = 5LL << 20;
    return o;
  }

  std::shared_ptr<Client> Make(const Options& o) {
    auto c = Client::New(o);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? *c : nullptr;
  }

  std::string Key(const std::string& k) {
    keys_.push_back(k);
    return k;
  }

  void PutDirect(const std::string& key, int64_t size) {
    PatternSource source(size);
    auto put = direct_->PutObject(bucket_, Key(key), source, size);
    ASSERT_TRUE(put.ok()) << put.error().text();
  }

  // The stored object, read directly: empty when it is exactly the pattern of size bytes.
  std::string StoredPattern(const std::string& key, int64_t size) {
    auto reader = direct_->GetObject(bucket_, key);
    if (!reader.ok()) return reader.error().text();
    return CheckPattern(**reader, size);
  }

  // Multipart uploads of the bucket the storage still holds, asked directly.
  int UploadsInProgress() { return s3::testing::UploadsInProgress(direct_->options(), bucket_); }

  std::unique_ptr<s3::testing::TestServer> server_;
  std::shared_ptr<Client> direct_;
  std::unique_ptr<faultproxy::FaultProxy> proxy_;
  std::string bucket_;
  std::vector<std::string> keys_;
};

// Storage far away, as the fleet benchmark models it: every chunk is held for the delay in each
// direction, the bytes arrive whole, and the request log names each request with its body.
TEST_F(StorageFaults, ADelayedProxyHoldsEachWayAndLogsEachRequest) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  proxy_->SetDelay(60ms);
  proxy_->SetRequestLog(log);
  auto client = Make(Proxied());
  ASSERT_NE(client, nullptr);
  const auto start = Clock::now();
  auto exists = client->BucketExists(bucket_);
  const auto roundTrip = Clock::now() - start;
  ASSERT_TRUE(exists.ok()) << exists.error().text();
  EXPECT_GE(roundTrip, 120ms) << "the request and its answer are each held 60 ms";
  const int64_t size = 300000;
  const std::string key = Key("far/away.bin");
  PatternSource source(size);
  auto put = client->PutObject(bucket_, key, source, size);
  ASSERT_TRUE(put.ok()) << put.error().text();
  auto reader = client->GetObject(bucket_, key);
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  EXPECT_EQ(CheckPattern(**reader, size), "");
  reader->reset();
  client.reset();
  proxy_.reset();  // its connections end and say so

  ASSERT_EQ(std::fseek(log, 0, SEEK_SET), 0);
  std::vector<std::string> requests;
  int ends = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, log) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::string rest = text.substr(text.find(' ') + 1);
    if (rest.rfind("end ", 0) == 0) {
      ++ends;
    } else {
      requests.push_back(rest);
    }
  }
  std::fclose(log);
  const std::vector<std::string> want = {
      "HEAD /" + bucket_ + " 0", "PUT /" + bucket_ + "/far/away.bin " + std::to_string(size),
      "GET /" + bucket_ + "/far/away.bin 0"};
  EXPECT_EQ(requests, want);
  EXPECT_GE(ends, 1);
}

TEST_F(StorageFaults, UploadsRideOutAStorageOutageWithinOneCall) {
  // A multipart and a single-PUT upload in flight when the storage goes away for 20 s: both
  // calls succeed at the client's defaults, and the objects are whole.
  auto client = Make(Proxied());
  const int64_t big = 12LL << 20, small = 3LL << 20;
  const std::string big_key = Key("outage/big.bin"), small_key = Key("outage/small.bin");
  proxy_->SetThrottle(1 << 20);
  auto start = Clock::now();
  auto put_big = std::async(std::launch::async, [&] {
    PatternSource source(big);
    return client->PutObject(bucket_, big_key, source, big);
  });
  auto put_small = std::async(std::launch::async, [&] {
    PatternSource source(small);
    return client->PutObject(bucket_, small_key, source, small);
  });
  ASSERT_TRUE(WaitFor([&] { return proxy_->bytes_to_server() > (1 << 20); }, 30s));
  proxy_->SetDown(true);
  std::this_thread::sleep_for(20s);
  proxy_->SetThrottle(0);
  proxy_->SetDown(false);
  auto big_result = put_big.get();
  auto small_result = put_small.get();
  ASSERT_TRUE(big_result.ok()) << big_result.error().text();
  ASSERT_TRUE(small_result.ok()) << small_result.error().text();
  EXPECT_GE(Clock::now() - start, 20s);
  EXPECT_EQ(big_result->parts, 3);
  EXPECT_EQ(StoredPattern(big_key, big), "");
  EXPECT_EQ(StoredPattern(small_key, small), "");
  EXPECT_EQ(UploadsInProgress(), 0);
}

TEST_F(StorageFaults, SilentStorageFailsADownloadWithinStallLimitPlusBudget) {
  // At the defaults: no byte for 30 s ends a request, repetitions stop 30 s after the first
  // failure, so a storage that accepts and then says nothing fails the call in about 60 s.
  PutDirect("silent/object.bin", 1 << 20);
  auto client = Make(Proxied());
  proxy_->SetStalled(true);
  auto start = Clock::now();
  auto reader = client->GetObject(bucket_, "silent/object.bin");
  auto took = Clock::now() - start;
  ASSERT_FALSE(reader.ok());
  EXPECT_NE(reader.error().text().find("transfer stalled: no byte moved for 30000 ms"),
            std::string::npos)
      << reader.error().text();
  EXPECT_GE(took, 30s);
  EXPECT_LE(took, 75s);
  std::cout << "silent storage failed the download after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST_F(StorageFaults, StallMidTransferIsAFailureWithinTheLimits) {
  // With a stall limit of 2 s and a budget of 3 s: a download that stops mid-body and an
  // upload whose storage stops taking bytes each fail within about 2 + 3 + 2 s.
  Options o = Proxied();
  o.stall_timeout = 2s;
  o.retry.budget = 3s;
  auto client = Make(o);
  PutDirect("stall/object.bin", 4 << 20);

  proxy_->SetThrottle(256 << 10);
  auto reader = client->GetObject(bucket_, "stall/object.bin");
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  std::vector<char> buf(64 << 10);
  ASSERT_TRUE((*reader)->Read(buf).ok());
  proxy_->SetStalled(true);
  auto start = Clock::now();
  errors::Error err;
  while (err.ok()) {
    auto n = (*reader)->Read(buf);
    if (!n.ok())
      err = n.error();
    else
      ASSERT_NE(*n, 0u) << "clean end of a stalled download";
  }
  EXPECT_LE(Clock::now() - start, 12s);
  EXPECT_NE(err.text().find("transfer stalled"), std::string::npos) << err.text();
  reader->reset();

  proxy_->SetStalled(false);
  const int64_t size = 6LL << 20;
  auto put = std::async(std::launch::async, [&] {
    PatternSource source(size);
    return client->PutObject(bucket_, Key("stall/upload.bin"), source, size);
  });
  ASSERT_TRUE(WaitFor([&] { return proxy_->bytes_to_server() > (1 << 20); }, 30s));
  proxy_->SetStalled(true);
  start = Clock::now();
  auto result = put.get();
  EXPECT_LE(Clock::now() - start, 12s);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().text().find("transfer stalled"), std::string::npos)
      << result.error().text();
  // The upload's abort waits for the storage; with it back, nothing stays.
  proxy_->SetStalled(false);
  proxy_->SetThrottle(0);
  EXPECT_TRUE(WaitFor([&] { return UploadsInProgress() == 0; }, 30s));
}

TEST_F(StorageFaults, MultipartUploadCutOffLeavesNoUploadOnceStorageIsBack) {
  // The storage dies mid-upload for longer than the budget: the call fails at once, the
  // parts stay stored while the storage is away, and the abort removes them once it is back.
  Options o = Proxied();
  o.retry.budget = 2s;
  o.retry.base_delay = 50ms;
  o.retry.max_delay = 300ms;
  auto client = Make(o);
  const int64_t size = 15LL << 20;
  proxy_->SetThrottle(2 << 20);
  auto put = std::async(std::launch::async, [&] {
    PatternSource source(size);
    return client->PutObject(bucket_, Key("cut/big.bin"), source, size);
  });
  ASSERT_TRUE(WaitFor([&] { return proxy_->bytes_to_server() > (4 << 20); }, 30s));
  proxy_->SetDown(true);
  auto down_at = Clock::now();
  ASSERT_EQ(put.wait_for(15s), std::future_status::ready)
      << "the failed upload waited for its abort";
  auto result = put.get();
  ASSERT_FALSE(result.ok());
  EXPECT_LT(Clock::now() - down_at, 15s);
  EXPECT_GE(UploadsInProgress(), 1) << "the upload was gone before the storage came back";
  std::this_thread::sleep_for(3s);
  proxy_->SetThrottle(0);
  proxy_->SetDown(false);
  EXPECT_TRUE(WaitFor([&] { return UploadsInProgress() == 0; }, 30s)) << UploadsInProgress();
  EXPECT_TRUE(client->StopAborts().empty());
  EXPECT_TRUE(IsNotFound(direct_->StatObject(bucket_, "cut/big.bin").error()));
}

// A body with one byte changed on the way (after it was hashed or signed) is refused by the
// storage under every check, wherever the byte lies (for aws-chunked: in the first, a middle or
// the last chunk of 256 KiB), and nothing is stored. One attempt, so that the refusal shows
// instead of a clean repetition.
TEST_F(StorageFaults, ABodyCorruptedInFlightIsRefusedAndNothingIsStored) {
  const int64_t size = 600 << 10;  // one PUT: chunks of 256, 256 and 88 KiB
  struct Case {
    UploadCheck check;
    int64_t at;  // byte of the connection's stream towards the storage (head ~0.5 KiB)
  };
  const Case cases[] = {
      {UploadCheck::kSha256, 300000},        {UploadCheck::kContentMd5, 300000},
      {UploadCheck::kChunkedSha256, 2000},   {UploadCheck::kChunkedSha256, 300000},
      {UploadCheck::kChunkedSha256, 610000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "check " << static_cast<int>(c.check) << " at " << c.at);
    Options o = Proxied();
    o.upload_check = c.check;
    o.retry.max_attempts = 1;
    auto client = Make(o);
    ASSERT_TRUE(client);
    const std::string key =
        Key("corrupt/" + std::to_string(static_cast<int>(c.check)) + "-" + std::to_string(c.at));
    const int64_t before = proxy_->bytes_to_server();
    proxy_->CorruptNextAt(c.at);
    PatternSource source(size);
    auto put = client->PutObject(bucket_, key, source, size);
    EXPECT_GT(proxy_->bytes_to_server() - before, c.at);
    ASSERT_FALSE(put.ok()) << "stored: " << StoredPattern(key, size);
    auto answer = AsErrorResponse(put.error());
    ASSERT_TRUE(answer) << put.error().text();
    EXPECT_TRUE(answer->http_status == 400 || answer->http_status == 403) << put.error().text();
    EXPECT_TRUE(IsNotFound(direct_->StatObject(bucket_, key).error())) << put.error().text();
  }
}

TEST_F(StorageFaults, BriefFaultsAreRiddenOut) {
  const int64_t size = 3 << 20;
  PutDirect("brief/object.bin", size);
  struct Case {
    const char* what;
    std::function<void(faultproxy::FaultProxy&)> inject;
    bool upload;
    int download_streams = 1;
  } cases[] = {
      {"503 SlowDown to 3 requests, download", [](auto& p) { p.Answer503(3); }, false},
      {"503 SlowDown to 3 requests, upload", [](auto& p) { p.Answer503(3); }, true},
      {"reset after 300 kB, download", [](auto& p) { p.ResetNextAfter(300 << 10); }, false},
      {"reset after 300 kB, upload", [](auto& p) { p.ResetNextAfter(300 << 10); }, true},
      {"503 SlowDown to 3 requests, stretched download", [](auto& p) { p.Answer503(3); }, false, 3},
      {"reset after 300 kB, stretched download", [](auto& p) { p.ResetNextAfter(300 << 10); },
       false, 3},
  };
  for (const Case& c : cases) {
    Options o = Proxied();
    o.download_streams = c.download_streams;
    o.range_size = 1 << 20;
    auto client = Make(o);  // new connections, which the fault meets
    c.inject(*proxy_);
    int before = proxy_->connections();
    if (c.upload) {
      PatternSource source(size);
      auto put = client->PutObject(bucket_, Key("brief/upload.bin"), source, size);
      ASSERT_TRUE(put.ok()) << c.what << ": " << put.error().text();
      EXPECT_EQ(StoredPattern("brief/upload.bin", size), "") << c.what;
    } else {
      auto reader = client->GetObject(bucket_, "brief/object.bin");
      ASSERT_TRUE(reader.ok()) << c.what << ": " << reader.error().text();
      EXPECT_EQ(CheckPattern(**reader, size), "") << c.what;
    }
    EXPECT_GE(proxy_->connections() - before, 2) << c.what << ": the fault was not met";
    proxy_->Answer503(0);
    proxy_->ResetNextAfter(-1);
  }
}

TEST_F(StorageFaults, PrivateCaStorageIsReachedWithItsCaOnly) {
  auto ca = testcerts::Authority::New("record_converter test CA");
  ASSERT_TRUE(ca.ok()) << ca.error().text();
  auto leaf = ca->Issue("127.0.0.1", {"127.0.0.1", "localhost"});
  ASSERT_TRUE(leaf.ok()) << leaf.error().text();
  auto dir = testcerts::MakeTempDir("rc-s3-ca");
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  const std::string ca_file = *dir + "/ca.pem";
  ASSERT_TRUE(testcerts::WriteFile(ca_file, ca->CertPEM()).ok());
  faultproxy::TlsIdentity identity{leaf->Cert, leaf->Key};
  auto tls = faultproxy::FaultProxy::Start(server_->endpoint, &identity);
  ASSERT_TRUE(tls.ok()) << tls.error().text();

  Options o = s3::testing::TestOptions(*server_);
  o.endpoint = (*tls)->endpoint();
  o.use_ssl = true;

  // The system's store does not know the CA: refused, and not repeated.
  auto system_store = Make(o);
  errors::Error refused = system_store->RemoveObject(bucket_, Key("tls/none"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ((*tls)->connections(), 1) << refused.text();
  EXPECT_EQ((*tls)->bytes_to_server(), 0);

  o.ca_file = ca_file;
  auto trusting = Make(o);
  auto exists = trusting->BucketExists(bucket_);
  ASSERT_TRUE(exists.ok()) << exists.error().text();
  EXPECT_TRUE(*exists);
  const int64_t size = 300 << 10;
  PatternSource source(size);
  auto put = trusting->PutObject(bucket_, Key("tls/object.bin"), source, size);
  ASSERT_TRUE(put.ok()) << put.error().text();
  auto reader = trusting->GetObject(bucket_, "tls/object.bin");
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  EXPECT_EQ(CheckPattern(**reader, size), "");

  // A bundle that can't be read is refused when the client is made.
  o.ca_file = *dir + "/missing.pem";
  auto missing = Client::New(o);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("CA bundle \"" + o.ca_file + "\" can't be read"),
            std::string::npos)
      << missing.error().text();
}

}  // namespace
}  // namespace rc::s3
