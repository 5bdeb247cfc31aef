// The repository against the real S3 server (testing/rgw/rgw.sh): the current and the old
// storage are two buckets, each reached through its own client.
#include "internal/record_converter/repositories/s3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/libs/s3/s3_server_for_test.h"
#include "platform/libs/s3/string_source_for_test.h"

namespace rc::repositories {
namespace {

// Log sink that keeps each record as parsed JSON, so tests can compare messages by level. It
// relies on the logger being set to the "json" encoding. The mutex is needed because the
// concurrent test logs from several threads.
class Capture : public logger::Sink {
 public:
  errors::Error Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.push_back(nlohmann::json::parse(record));
    return {};
  }
  // Returns copies in the order written. A record without a level or message reads as an empty
  // string there, not as an exception.
  std::vector<std::string> Messages(const std::string& level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.value("level", "") == level) out.push_back(r.value("msg", ""));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> records_;
};

// Drains the stream until a read gives zero bytes. A read error fails the test through EXPECT and
// returns what was read so far, so the caller's comparison still runs.
std::string ReadAll(s3::ObjectReader& r) {
  std::string out;
  char buf[1024];
  for (;;) {
    auto n = r.Read(buf);
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Gives each test two fresh buckets on one server, standing for the current and the old storage,
// plus a logger that writes into sink_. Objects stored by a test are listed in made_ so that
// TearDown can empty the buckets.
class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = s3::testing::TestServerFromEnv();
    // Returns from SetUp at once, so nothing below dereferences a null server_; current_ stays
    // null, which TearDown checks.
    if (!server_) GTEST_FAIL() << s3::testing::kStartHint;
    current_ = MakeClient(server_->secret_key);
    old_ = MakeClient(server_->secret_key);
    cfg_.S3.BucketName = s3::testing::UniqueBucket("repo-current");
    cfg_.S3Old.BucketName = s3::testing::UniqueBucket("repo-old");
    ASSERT_TRUE(current_->MakeBucket(cfg_.S3.BucketName).ok());
    ASSERT_TRUE(old_->MakeBucket(cfg_.S3Old.BucketName).ok());
    sink_ = std::make_shared<Capture>();
    logger::Config lc;
    lc.Encoding = "json";
    lc.DisableStacktrace = true;
    auto built = logger::NewLogger(lc, sink_);
    ASSERT_TRUE(built.ok()) << built.error().text();
    logger_ = std::make_unique<logger::SugaredLogger>(built->BaseLogger());
  }

  void TearDown() override {
    if (!current_) return;
    // Best effort: what is left of a failed test must not fail the next one's set-up.
    for (const auto& [bucket, key] : made_) (void)current_->RemoveObject(bucket, key);
    (void)current_->RemoveBucket(cfg_.S3.BucketName);
    (void)current_->RemoveBucket(cfg_.S3Old.BucketName);
  }

  // Builds a client with the given secret; an empty endpoint keeps the test server's own. A
  // failure is recorded by EXPECT and gives null.
  std::shared_ptr<s3::Client> MakeClient(const std::string& secret,
                                         const std::string& endpoint = "") {
    s3::Options o = s3::testing::TestOptions(*server_);
    o.secret_key = secret;
    if (!endpoint.empty()) o.endpoint = endpoint;
    o.retry.base_delay = std::chrono::milliseconds(1);
    o.retry.budget = std::chrono::milliseconds(500);  // an unreachable storage fails soon
    auto c = s3::Client::New(o);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? *c : nullptr;
  }

  void Put(const std::string& bucket, const std::string& key, const std::string& body) {
    // Listed before the upload, so an object is cleaned up even if it was stored but the call
    // reported a failure.
    made_.emplace_back(bucket, key);
    auto put = current_->PutObject(bucket, key, s3::testing::StringSource(body),
                                   static_cast<int64_t>(body.size()));
    ASSERT_TRUE(put.ok()) << put.error().text();
  }

  std::shared_ptr<S3Repository> Repo(std::shared_ptr<s3::Client> current,
                                     std::shared_ptr<s3::Client> old) {
    return NewS3Repository(cfg_, std::move(current), std::move(old), *logger_);
  }

  std::unique_ptr<s3::testing::TestServer> server_;
  std::shared_ptr<s3::Client> current_, old_;
  config::Config cfg_;
  std::shared_ptr<Capture> sink_;
  std::unique_ptr<logger::SugaredLogger> logger_;
  std::vector<std::pair<std::string, std::string>> made_;
};

// A named, typed empty list to compare with Messages().
const std::vector<std::string> kNoLines;

// The same key holds different bodies in the two buckets, so the text read shows which storage
// answered. The absence of a warning shows that the fallback was not taken.
TEST_F(RepositoryTest, ObjectInCurrentStorage) {
  Put(cfg_.S3.BucketName, "A/B/rec.webm", "current bytes");
  Put(cfg_.S3Old.BucketName, "A/B/rec.webm", "old bytes");
  auto reader = Repo(current_, old_)->GetObject("A/B/rec.webm");
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  EXPECT_EQ(ReadAll(**reader), "current bytes");
  EXPECT_EQ(sink_->Messages("info"),
            std::vector<std::string>{"Get file from S3 by filepath: A/B/rec.webm"});
  EXPECT_EQ(sink_->Messages("warn"), kNoLines);
}

// The single info line shows that the key is announced once per GetObject, not once per storage
// tried.
TEST_F(RepositoryTest, MissingInCurrentFoundInOld) {
  Put(cfg_.S3Old.BucketName, "A/B/old.ts", "old bytes");
  auto reader = Repo(current_, old_)->GetObject("A/B/old.ts");
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  EXPECT_EQ(ReadAll(**reader), "old bytes");
  EXPECT_EQ(sink_->Messages("info"),
            std::vector<std::string>{"Get file from S3 by filepath: A/B/old.ts"});
  EXPECT_EQ(sink_->Messages("warn"),
            std::vector<std::string>{
                "failed to get object in current s3 storage, trying old: filePath=A/B/old.ts"});
}

TEST_F(RepositoryTest, MissingInBothIsTheOldStoragesNotFound) {
  auto reader = Repo(current_, old_)->GetObject("A/B/none.ts");
  ASSERT_FALSE(reader.ok());
  EXPECT_TRUE(errors::Is(reader.error(), ErrFileNotFound));
  // A further wrap, as a caller might add, must not hide the sentinel from errors::Is.
  EXPECT_TRUE(errors::Is(errors::Wrap(reader.error(), "S3 error"), ErrFileNotFound));
  EXPECT_EQ(reader.error().text(), "NoSuchKey: The specified key does not exist.: file not found");
  // The one warning comes from the step between the two storages and is logged before the old one
  // is asked.
  EXPECT_EQ(sink_->Messages("warn").size(), 1u);
}

TEST_F(RepositoryTest, MissingWithoutOldStorage) {
  Put(cfg_.S3Old.BucketName, "A/B/only-old.ts", "x");  // not looked at
  // A null old client ends the search after the current storage, even though the object exists in
  // the old bucket.
  auto reader = Repo(current_, nullptr)->GetObject("A/B/only-old.ts");
  ASSERT_FALSE(reader.ok());
  EXPECT_TRUE(errors::Is(reader.error(), ErrFileNotFound));
  EXPECT_EQ(reader.error().text(), "NoSuchKey: The specified key does not exist.: file not found");
  EXPECT_EQ(sink_->Messages("warn"), kNoLines);
}

TEST_F(RepositoryTest, MissingBucketCountsAsNotFound) {
  // A copy, so that cfg_ keeps the names of the real buckets for Put and TearDown. The repository
  // holds a reference to it, so it is declared before repo and outlives it.
  config::Config cfg = cfg_;
  // This name is never passed to MakeBucket, so the current storage answers for a missing bucket
  // and not a missing key.
  cfg.S3.BucketName = s3::testing::UniqueBucket("repo-absent");
  auto repo = NewS3Repository(cfg, current_, old_, *logger_);
  Put(cfg_.S3Old.BucketName, "k.ts", "from old");
  auto reader = repo->GetObject("k.ts");
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  EXPECT_EQ(ReadAll(**reader), "from old");
}

TEST_F(RepositoryTest, RefusedOrUnreachableCurrentStorageDoesNotFallBack) {
  // The object does exist in the old storage, so a mistaken fallback would make the read succeed
  // and fail the test.
  Put(cfg_.S3Old.BucketName, "A/B/x.ts", "old");
  struct Case {
    std::string name;
    std::shared_ptr<s3::Client> client;
  } cases[] = {
      {"wrong secret (403)", MakeClient(server_->secret_key + "-wrong")},
      {"nothing listening", MakeClient(server_->secret_key, "127.0.0.1:9")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = Repo(c.client, old_)->GetObject("A/B/x.ts");
    ASSERT_FALSE(reader.ok());
    EXPECT_FALSE(errors::Is(reader.error(), ErrFileNotFound)) << reader.error().text();
    EXPECT_EQ(reader.error().text().find("file not found"), std::string::npos)
        << reader.error().text();
  }
  // Repeats the first case to check that the storage's status and code are still retrievable from
  // the returned error.
  auto refused = Repo(cases[0].client, old_)->GetObject("A/B/x.ts");
  EXPECT_EQ(s3::AsErrorResponse(refused.error())->http_status, 403);
  EXPECT_EQ(s3::AsErrorResponse(refused.error())->code, "SignatureDoesNotMatch");
  // Covers all three reads above: none of them reached the fallback's warning.
  EXPECT_EQ(sink_->Messages("warn"), kNoLines);
}

TEST_F(RepositoryTest, UploadGoesToTheCurrentBucketEvenForObjectsReadFromOld) {
  Put(cfg_.S3Old.BucketName, "A/B/src.webm", "source");
  auto repo = Repo(current_, old_);
  auto reader = repo->GetObject("A/B/src.webm");
  ASSERT_TRUE(reader.ok());
  // UploadFile does not go through Put, so the object is listed for clean-up by hand.
  made_.emplace_back(cfg_.S3.BucketName, "A/B/src.mp4");
  // 9 is the length of "converted"; the size stored is checked against it below.
  ASSERT_TRUE(repo->UploadFile(s3::testing::StringSource("converted"), "A/B/src.mp4", 9).ok());
  auto stored = current_->StatObject(cfg_.S3.BucketName, "A/B/src.mp4");
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  EXPECT_EQ(stored->size, 9);
  EXPECT_TRUE(s3::IsNotFound(old_->StatObject(cfg_.S3Old.BucketName, "A/B/src.mp4").error()));
  auto info = sink_->Messages("info");
  // One line comes from GetObject and two from UploadFile, so the upload's lines are at indexes 1
  // and 2.
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[1], "Try to upload file A/B/src.mp4 in S3");
  // rfind with position 0 tests for a prefix: it gives 0 only when the line starts with this text.
  // The etag's value and what follows it are left unchecked.
  EXPECT_EQ(info[2].rfind("File A/B/src.mp4 uploaded in S3. Info: {bucket:" + cfg_.S3.BucketName +
                              " key:A/B/src.mp4 etag:",
                          0),
            0u)
      << info[2];
}

TEST_F(RepositoryTest, FailedUploadReturnsTheClientsErrorUnchanged) {
  auto repo = Repo(MakeClient(server_->secret_key + "-wrong"), old_);
  errors::Error err = repo->UploadFile(s3::testing::StringSource("x"), "A/B/y.mp4", 1);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(s3::AsErrorResponse(err)->code, "SignatureDoesNotMatch");
  // Only the line logged before the request is there; the "uploaded" line is reached on success
  // alone.
  EXPECT_EQ(sink_->Messages("info"),
            std::vector<std::string>{"Try to upload file A/B/y.mp4 in S3"});
}

TEST_F(RepositoryTest, RemoveFileRemovesFromTheCurrentBucketOnly) {
  Put(cfg_.S3.BucketName, "A/B/gone.mp4", "x");
  // The same key in both buckets shows that removal does not carry over to the old storage.
  Put(cfg_.S3Old.BucketName, "A/B/gone.mp4", "x");
  auto repo = Repo(current_, old_);
  EXPECT_TRUE(repo->RemoveFile("A/B/gone.mp4").ok());
  EXPECT_TRUE(s3::IsNotFound(current_->StatObject(cfg_.S3.BucketName, "A/B/gone.mp4").error()));
  EXPECT_TRUE(old_->StatObject(cfg_.S3Old.BucketName, "A/B/gone.mp4").ok());
}

TEST_F(RepositoryTest, ConcurrentReadsThroughOneRepository) {
  for (int i = 0; i < 6; ++i) {
    // Odd numbers go to the current bucket and even ones to the old, so keys 1, 3 and 5 are read
    // directly while 0, 2 and 4 take the fallback, all at the same time.
    Put(i % 2 ? cfg_.S3.BucketName : cfg_.S3Old.BucketName, "c/" + std::to_string(i),
        "body " + std::to_string(i));
  }
  auto repo = Repo(current_, old_);
  std::vector<std::thread> threads;
  threads.reserve(6);
  // Threads count mismatches here, atomically, and the total is checked once after they finish.
  std::atomic<int> bad{0};
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run; repo and
    // bad are shared by reference.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        auto r = repo->GetObject("c/" + std::to_string(i));
        if (!r.ok() || ReadAll(**r) != "body " + std::to_string(i)) bad++;
        // Each round also misses in both storages, so successful and failing reads overlap on the
        // shared clients.
        auto missing = repo->GetObject("c/missing-" + std::to_string(i));
        if (missing.ok() || !errors::Is(missing.error(), ErrFileNotFound)) bad++;
      }
    });
  }
  // Must come before bad is read and before repo and bad go out of scope, since the threads refer
  // to both.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace rc::repositories
