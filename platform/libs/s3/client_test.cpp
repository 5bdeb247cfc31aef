// The client against the real S3 server (Ceph RADOS Gateway, testing/rgw/rgw.sh).
// The tests at the end use a scripted server instead (scripted_server_for_test.h): answers the
// real one cannot be made to give.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/libs/s3/s3.h"
#include "platform/libs/s3/s3_server_for_test.h"
#include "platform/libs/s3/scripted_server_for_test.h"
#include "platform/libs/s3/string_source_for_test.h"
#include "platform/libs/s3/transport.h"
#include "platform/libs/s3/xml.h"
#include "platform/libs/text/hex.h"

namespace rc::s3 {
namespace {

using s3::testing::TestServer;

// Deterministic bytes: the byte at offset i depends on i and a seed, so any shift, loss or
// duplication of a range shows.
char PatternByte(uint64_t seed, int64_t i) {
  // Adding one keeps offset 0 from cancelling the multiplier, which would leave the seed alone in
  // the first byte. The product wraps in unsigned arithmetic, which is well defined.
  uint64_t x = (static_cast<uint64_t>(i) + 1) * 0x9E3779B97F4A7C15ULL ^ seed;
  // The low byte of the product alone repeats every 256 offsets, so data shifted by 256 bytes
  // would go unnoticed. Folding bits 29 and up into it breaks that period.
  x ^= x >> 29;
  return static_cast<char>(x & 0xff);
}

// Computes an object's bytes on demand instead of holding them. A read depends on the offset, the
// size and the seed alone, so parts can be read in any order, repeatedly and from several threads.
class PatternSource : public UploadSource {
 public:
  PatternSource(int64_t size, uint64_t seed) : size(size), seed(seed) {}
  // Fills buf from offset as far as the object goes and returns the count. A short count means the
  // end is near, and zero means offset is at or past the end.
  errors::Result<size_t> ReadAt(int64_t offset, std::span<char> buf) const override {
    reads.fetch_add(1);
    if (offset >= size) return size_t{0};
    // Clamped to what is left: with size 10, offset 8 and a buffer of 4, n is 2.
    size_t n =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - offset));
    for (size_t i = 0; i < n; ++i) buf[i] = PatternByte(seed, offset + static_cast<int64_t>(i));
    return n;
  }
  int64_t size;
  uint64_t seed;
  // Mutable because ReadAt is const, and atomic because the workers of a multipart upload may call
  // ReadAt at the same time.
  mutable std::atomic<int> reads{0};
};

// Fails every read at or after fail_at.
class FailingSource : public PatternSource {
 public:
  // The seed is fixed at 7, since the tests look at the error and not at the bytes.
  FailingSource(int64_t size, int64_t fail_at) : PatternSource(size, 7), fail_at(fail_at) {}
  errors::Result<size_t> ReadAt(int64_t offset, std::span<char> buf) const override {
    // The end of the requested range decides, not its start: with fail_at 100, ten bytes at offset
    // 90 are served and ten bytes at 91 fail as a whole.
    if (offset + static_cast<int64_t>(buf.size()) > fail_at)
      return errors::Error::New("disk on fire");
    return PatternSource::ReadAt(offset, buf);
  }
  int64_t fail_at;
};

using testing::StringSource;

// Lower-case hex MD5 of size pattern bytes of seed: the entity tag of a one-PUT object.
std::string PatternMd5Hex(int64_t size, uint64_t seed) {
  // Hashes the pattern in blocks of 64 KiB, independently of the client, so that the result can be
  // compared with the tag the storage worked out itself.
  PatternSource source(size, seed);
  // The deleter frees the digest context on every way out of the function.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
  std::vector<char> buf(1 << 16);
  // Each read below size gives at least one byte, so the loop ends. A size of 0 skips it and
  // yields the MD5 of no bytes.
  for (int64_t off = 0; off < size;) {
    auto n = source.ReadAt(off, buf);
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
    off += static_cast<int64_t>(*n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return text::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Collects an object until Read answers zero bytes. An error drops what was gathered and is
// returned instead, so a caller cannot mistake a broken transfer for a short object. Tests pick
// chunk so that reads do or do not line up with stretch and part borders.
errors::Result<std::string> ReadAll(ObjectReader& r, size_t chunk = 1024) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = r.Read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Gives each test its own client and a fresh bucket, so tests do not see one another's objects.
// Keys registered through Key are deleted before the bucket, because S3 refuses to delete a bucket
// that still holds objects.
class S3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = s3::testing::TestServerFromEnv();
    // GTEST_FAIL returns from SetUp, so client_ stays null and the test body is skipped. TearDown
    // still runs and relies on that null.
    if (!server_) GTEST_FAIL() << s3::testing::kStartHint;
    auto c = Client::New(s3::testing::TestOptions(*server_));
    ASSERT_TRUE(c.ok()) << c.error().text();
    client_ = *c;
    bucket_ = s3::testing::UniqueBucket("s3");
    ASSERT_TRUE(client_->MakeBucket(bucket_).ok()) << "make bucket " << bucket_;
  }

  void TearDown() override {
    // Null when SetUp stopped before a client was made, in which case there is no bucket to clean
    // up.
    if (!client_) return;
    // Best effort: what is left of a failed test must not fail the next one's set-up.
    for (const auto& key : keys_) (void)client_->RemoveObject(bucket_, key);
    (void)client_->RemoveBucket(bucket_);
  }

  // Registers k for removal and returns it unchanged. Call it before the upload: if an assertion
  // then ends the test early, the object is still cleaned up. A registered key that was never
  // stored does no harm, as removing an absent object is no error.
  std::string Key(const std::string& k) {
    keys_.push_back(k);
    return k;
  }

  // The Content-Encoding the storage answers a HEAD of key with ("" when none).
  std::string ContentEncoding(const std::string& key) {
    // Sends the HEAD through the transport directly, to look at the raw response header.
    internal::Transport t(client_->options());
    internal::Request req;
    req.method = "HEAD";
    req.bucket = bucket_;
    req.key = key;
    internal::Response resp;
    errors::Error err = t.Execute(req, resp);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a string.
    EXPECT_TRUE(err.ok()) << err.text();
    return resp.Header("content-encoding");
  }

  // Multipart uploads of the bucket still in progress.
  int UploadsInProgress() { return s3::testing::UploadsInProgress(client_->options(), bucket_); }

  std::unique_ptr<TestServer> server_;
  std::shared_ptr<Client> client_;
  std::string bucket_;
  // Keys to delete in TearDown. Not guarded by a lock, so Key belongs on the test's main thread.
  std::vector<std::string> keys_;
};

// A bucket that does not exist is a successful call that answers false. An error is kept for when
// the question could not be answered, as with the wrong secret further down.
TEST_F(S3ClientTest, BucketExists) {
  auto yes = client_->BucketExists(bucket_);
  ASSERT_TRUE(yes.ok()) << yes.error().text();
  EXPECT_TRUE(*yes);
  auto no = client_->BucketExists(s3::testing::UniqueBucket("absent"));
  ASSERT_TRUE(no.ok()) << no.error().text();
  EXPECT_FALSE(*no);
}

TEST_F(S3ClientTest, SmallObjectRoundTripWithInformation) {
  // The slash, the blank and the plus sign need care in a URL: the path sent and the path signed
  // must be encoded alike, or the storage refuses the signature.
  const std::string key = Key("dir/sub dir/rec +1.webm");
  const std::string body = "hello, object storage";
  auto put =
      client_->PutObject(bucket_, key, StringSource(body), static_cast<int64_t>(body.size()));
  ASSERT_TRUE(put.ok()) << put.error().text();
  // Zero parts stands for a single PUT, not for an empty upload.
  EXPECT_EQ(put->parts, 0);
  EXPECT_EQ(put->size, static_cast<int64_t>(body.size()));
  EXPECT_EQ(put->etag.size(), 32u);  // MD5 of a single PUT

  auto reader = client_->GetObject(bucket_, key);
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  auto info = (*reader)->Stat();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, static_cast<int64_t>(body.size()));
  EXPECT_EQ(info->etag, put->etag);
  EXPECT_EQ(info->key, key);
  EXPECT_FALSE(info->last_modified.empty());
  // The 21 bytes are read at most 4 at a time, so the body has to be pieced together from at least
  // six reads.
  auto got = ReadAll(**reader, 4);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, body);
  // Reading past the end keeps answering end of object.
  char c;
  auto again = (*reader)->Read(std::span<char>(&c, 1));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);

  auto stat = client_->StatObject(bucket_, key);
  ASSERT_TRUE(stat.ok()) << stat.error().text();
  EXPECT_EQ(stat->etag, put->etag);
  EXPECT_EQ(stat->size, static_cast<int64_t>(body.size()));
}

// Size 0 must still create an object: its information reports 0 bytes and the first read already
// answers the end.
TEST_F(S3ClientTest, EmptyObject) {
  const std::string key = Key("empty");
  auto put = client_->PutObject(bucket_, key, StringSource(""), 0);
  ASSERT_TRUE(put.ok()) << put.error().text();
  auto reader = client_->GetObject(bucket_, key);
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  EXPECT_EQ((*reader)->Stat()->size, 0);
  auto got = ReadAll(**reader);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");
}

// Several ranged GETs in flight against the real storage: the bytes arrive whole and in order
// whatever the size against the stretch, and an object replaced between two stretches fails the
// read rather than joining two objects.
TEST_F(S3ClientTest, StretchedDownloadsReadTheObjectAsItWas) {
  Options o = client_->options();
  // Up to three ranged GETs run side by side, each for a stretch of 1 MiB.
  o.download_streams = 3;
  o.range_size = 1 << 20;
  auto stretched = Client::New(o);
  ASSERT_TRUE(stretched.ok()) << stretched.error().text();
  // Sizes around the border: nothing, one byte, one byte less than a stretch, exactly one stretch,
  // and 5.5 MiB, which is five full stretches and a half one.
  for (int64_t size : {int64_t{0}, int64_t{1}, (int64_t{1} << 20) - 1, int64_t{1} << 20,
                       (int64_t{11} << 20) / 2}) {
    const std::string key = Key("stretched/" + std::to_string(size));
    PatternSource source(size, 11);
    auto put = client_->PutObject(bucket_, key, source, size);
    ASSERT_TRUE(put.ok()) << put.error().text();
    auto reader = (*stretched)->GetObject(bucket_, key);
    ASSERT_TRUE(reader.ok()) << size << ": " << reader.error().text();
    EXPECT_EQ((*reader)->Stat()->size, size);
    EXPECT_EQ((*reader)->Stat()->etag, put->etag);
    // 5000 does not divide 1 MiB, so the caller's steps drift against the stretch borders.
    auto got = ReadAll(**reader, 5000);
    ASSERT_TRUE(got.ok()) << size << ": " << got.error().text();
    ASSERT_EQ(static_cast<int64_t>(got->size()), size);
    // ASSERT stops at the first wrong byte. EXPECT could print millions of failures after a single
    // shift.
    for (int64_t i = 0; i < size; ++i) {
      ASSERT_EQ((*got)[static_cast<size_t>(i)], PatternByte(11, i)) << size << ": byte " << i;
    }
  }

  const std::string key = Key("stretched/replaced");
  // Eight stretches for three streams, so five are still to be requested when the object is
  // replaced. Both versions have the same size, so the length cannot give the swap away.
  const int64_t size = int64_t{8} << 20;
  ASSERT_TRUE(client_->PutObject(bucket_, key, PatternSource(size, 1), size).ok());
  auto reader = (*stretched)->GetObject(bucket_, key);
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  // The first stretch's answer has come; the stretches past the third are asked for later.
  ASSERT_TRUE(client_->PutObject(bucket_, key, PatternSource(size, 2), size).ok());
  auto got = ReadAll(**reader, 65536);
  ASSERT_FALSE(got.ok()) << "read " << got->size() << " bytes of two objects";
  EXPECT_NE(got.error().text().find("object changed while being read"), std::string::npos)
      << got.error().text();
}

// Both kinds of 404 count as not found, while the code still tells a missing key from a missing
// bucket.
TEST_F(S3ClientTest, MissingObjectAndBucketAreRecognisable404s) {
  auto missing = client_->GetObject(bucket_, "no/such/key");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(AsErrorResponse(missing.error())->code, "NoSuchKey");
  EXPECT_EQ(missing.error().text(), "NoSuchKey: The specified key does not exist.");

  auto no_bucket = client_->GetObject(s3::testing::UniqueBucket("absent"), "k");
  ASSERT_FALSE(no_bucket.ok());
  EXPECT_TRUE(IsNotFound(no_bucket.error()));
  EXPECT_EQ(AsErrorResponse(no_bucket.error())->code, "NoSuchBucket");

  // StatObject must give the same code and text as GetObject, although the answer to a HEAD
  // carries no body from which an error document could be read.
  auto stat = client_->StatObject(bucket_, "no/such/key");
  ASSERT_FALSE(stat.ok());
  EXPECT_TRUE(IsNotFound(stat.error()));
  EXPECT_EQ(stat.error().text(), "NoSuchKey: The specified key does not exist.");
}

TEST_F(S3ClientTest, MultipartUploadRoundTripsByteForByte) {
  Options o = client_->options();
  // 5 MiB is the smallest size S3 accepts for a part other than the last.
  o.part_size = 5LL << 20;
  o.parallel_parts = 3;
  auto c = Client::New(o);
  ASSERT_TRUE(c.ok());
  const int64_t size = 3 * o.part_size + 12345;  // four parts, the last one short
  const std::string key = Key("big/multipart.bin");
  PatternSource source(size, 42);
  auto put = (*c)->PutObject(bucket_, key, source, size);
  ASSERT_TRUE(put.ok()) << put.error().text();
  EXPECT_EQ(put->parts, 4);
  EXPECT_EQ(put->size, size);
  ASSERT_GT(put->etag.size(), 2u);
  // S3 marks the tag of a multipart object with a dash and the number of parts, so "-4" shows that
  // the storage itself joined four parts.
  EXPECT_EQ(put->etag.substr(put->etag.size() - 2), "-4");

  auto reader = (*c)->GetObject(bucket_, key);
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  EXPECT_EQ((*reader)->Stat()->size, size);
  EXPECT_EQ((*reader)->Stat()->etag, put->etag);
  std::vector<char> buf(1000);  // odd steps across part borders
  int64_t offset = 0;
  // Compares each block at its absolute offset as it arrives, so a part lost, repeated or out of
  // order fails at the first byte it displaces.
  for (;;) {
    auto n = (*reader)->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i) {
      ASSERT_EQ(buf[i], PatternByte(42, offset + static_cast<int64_t>(i)))
          << "at byte " << offset + i;
    }
    offset += static_cast<int64_t>(*n);
  }
  // The comparison above covers only the bytes that came. The final offset shows that none are
  // missing at the end.
  EXPECT_EQ(offset, size);
  // A completed upload leaves the list of those in progress. One still listed would mean that
  // parts remain stored without an object.
  EXPECT_EQ(UploadsInProgress(), 0);
}

// Up to the threshold an object goes up in one PUT, above it in parts; every check lets the
// bytes arrive whole, and the storage stores the same object under each (its entity tag, the
// MD5 of the bytes, and no content encoding of the aws-chunked framing).
TEST_F(S3ClientTest, TheThresholdAndTheCheckShapeTheUploadNotTheBytes) {
  // One row: the settings that choose the way up, the object's size, and the number of parts that
  // must result. With parts of 5 MiB, 7 MiB makes two (5 and 2) and 11 MiB makes three (5, 5 and
  // 1).
  struct Case {
    int64_t threshold;
    UploadCheck check;
    int64_t size;
    int parts;  // 0: one PUT
  };
  const int64_t mib = 1 << 20;
  const UploadCheck sha = UploadCheck::kSha256;
  const UploadCheck md5 = UploadCheck::kContentMd5;
  const UploadCheck chunked = UploadCheck::kChunkedSha256;
  const Case cases[] = {
      {0, sha, 7 * mib, 2},        // the part size (5 MiB) is the threshold
      {8 * mib, sha, 7 * mib, 0},  // one PUT
      {8 * mib, md5, 7 * mib, 0},
      {8 * mib, md5, 11 * mib, 3},  // parts of 5 MiB, each under its own Content-MD5
      {8 * mib, chunked, 7 * mib, 0},
      {8 * mib, chunked, 7 * mib + 1, 0},  // a last chunk of one byte
      {8 * mib, chunked, 0, 0},            // only the empty chunk
      {8 * mib, chunked, 11 * mib, 3},     // parts, each aws-chunked
  };
  for (const Case& c : cases) {
    // Adds the row's values to any failure below, since all rows share the same assertions.
    SCOPED_TRACE(::testing::Message()
                 << c.threshold << " " << static_cast<int>(c.check) << " " << c.size);
    Options o = client_->options();
    o.part_size = 5 * mib;
    o.multipart_threshold = c.threshold;
    o.upload_check = c.check;
    auto client = Client::New(o);
    ASSERT_TRUE(client.ok()) << client.error().text();
    // Threshold, check and size together make the key unique per row, so an object left by an
    // earlier row cannot satisfy a later one.
    const std::string key =
        Key("shape/" + std::to_string(c.threshold) + "-" +
            std::to_string(static_cast<int>(c.check)) + "-" + std::to_string(c.size));
    PatternSource source(c.size, 9);
    auto put = (*client)->PutObject(bucket_, key, source, c.size);
    ASSERT_TRUE(put.ok()) << put.error().text();
    EXPECT_EQ(put->parts, c.parts);
    auto stat = (*client)->StatObject(bucket_, key);
    ASSERT_TRUE(stat.ok()) << stat.error().text();
    EXPECT_EQ(stat->size, c.size);
    // Only a single PUT has the MD5 of its bytes as its tag. The tag of a multipart object is
    // formed differently, so it is not compared.
    if (c.parts == 0) EXPECT_EQ(stat->etag, PatternMd5Hex(c.size, 9));
    // If the storage had kept the framing as the object's encoding, other readers would be told to
    // decode bytes that are not encoded.
    EXPECT_EQ(ContentEncoding(key), "");
    auto reader = (*client)->GetObject(bucket_, key);
    ASSERT_TRUE(reader.ok()) << reader.error().text();
    auto got = ReadAll(**reader, 65536);
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(static_cast<int64_t>(got->size()), c.size);
    for (int64_t i = 0; i < c.size; ++i) {
      ASSERT_EQ((*got)[static_cast<size_t>(i)], PatternByte(9, i)) << "at byte " << i;
    }
  }
  // Checked once after all rows, as they share the bucket.
  EXPECT_EQ(UploadsInProgress(), 0);
}

// A body that differs from what was hashed (it changed on the disk between the two reads) is
// refused by the storage under either digest, and nothing is stored.
TEST_F(S3ClientTest, TheStorageRefusesABodyThatIsNotTheOneHashed) {
  // Gives the pattern on the first pass over the object, then the same with one byte changed.
  class Changing : public PatternSource {
   public:
    // The seed is arbitrary. What matters is that both passes agree in all but the first byte.
    explicit Changing(int64_t size) : PatternSource(size, 5) {}
    errors::Result<size_t> ReadAt(int64_t offset, std::span<char> buf) const override {
      auto n = PatternSource::ReadAt(offset, buf);
      if (!n.ok()) return n;
      // The test comes before passed is advanced: a first read that covers all 100000 bytes still
      // sees 0 and stays true. Once a full pass has been handed out, the next read at offset 0
      // gets its first byte inverted, which is sure to differ from the original.
      if (passed.load() >= size && offset == 0 && *n > 0) buf[0] = static_cast<char>(~buf[0]);
      // Counts bytes and not calls, so it does not matter in what block size the client reads.
      passed.fetch_add(static_cast<int64_t>(*n));
      return n;
    }
    mutable std::atomic<int64_t> passed{0};
  };
  // Each digest has its own error code at the storage, so the code shows which of the two checks
  // caught the change.
  struct Case {
    bool md5;
    const char* code;
  };
  for (const Case& c : {Case{false, "XAmzContentSHA256Mismatch"}, Case{true, "BadDigest"}}) {
    SCOPED_TRACE(c.code);
    Options o = client_->options();
    o.upload_check = c.md5 ? UploadCheck::kContentMd5 : UploadCheck::kSha256;
    auto client = Client::New(o);
    ASSERT_TRUE(client.ok()) << client.error().text();
    const std::string key = Key(std::string("changed/") + c.code);
    Changing source(100000);
    auto put = (*client)->PutObject(bucket_, key, source, source.size);
    ASSERT_FALSE(put.ok());
    auto answer = AsErrorResponse(put.error());
    // Makes sure that the error came from the storage before its fields are read. A failure on the
    // client's side would carry no error response.
    ASSERT_TRUE(answer) << put.error().text();
    EXPECT_EQ(answer->http_status, 400) << put.error().text();
    EXPECT_EQ(answer->code, c.code) << put.error().text();
    // A refusal alone is not enough: the key must also be absent, so that no damaged object can be
    // read later.
    auto reader = (*client)->GetObject(bucket_, key);
    ASSERT_FALSE(reader.ok());
    EXPECT_TRUE(IsNotFound(reader.error())) << reader.error().text();
  }
}

// A source error in the middle of a multipart upload must reach the caller with the part named,
// leave no object, and have the upload aborted so that its stored parts go away.
TEST_F(S3ClientTest, FailedMultipartUploadIsAbortedAndLeavesNothing) {
  Options o = client_->options();
  o.part_size = 5LL << 20;
  o.parallel_parts = 2;
  auto c = Client::New(o);
  ASSERT_TRUE(c.ok());
  const int64_t size = 4 * o.part_size;
  const std::string key = Key("big/failing.bin");
  // The limit is 10 MiB and 100 bytes. Parts 1 and 2 end at 10 MiB and can be read in full, while
  // part 3 runs past the limit.
  FailingSource source(size, 2 * o.part_size + 100);  // parts 3 and 4 cannot be read
  auto put = (*c)->PutObject(bucket_, key, source, size);
  ASSERT_FALSE(put.ok());
  // Two workers: whichever of the two failing parts fails first is named.
  const std::string text = put.error().text();
  EXPECT_TRUE(text.find("upload part 3") != std::string::npos ||
              text.find("upload part 4") != std::string::npos)
      << text;
  EXPECT_NE(put.error().text().find("disk on fire"), std::string::npos) << put.error().text();
  // The parts already sent do not show as an object, because S3 creates it only when the upload is
  // completed.
  EXPECT_TRUE(IsNotFound(client_->StatObject(bucket_, key).error()));
  // The abort runs in the background, and soon.
  int left = UploadsInProgress();
  // Polls for up to about ten seconds, 100 pauses of 100 ms, and stops as soon as the list is
  // empty.
  for (int i = 0; i < 100 && left != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = UploadsInProgress();
  }
  EXPECT_EQ(left, 0);
}

// The declared size is a promise: a source that ends early makes the upload fail instead of
// storing the 3 bytes there were.
TEST_F(S3ClientTest, SourceShorterThanSizeStoresNothing) {
  const std::string key = Key("short");
  auto put = client_->PutObject(bucket_, key, StringSource("abc"), 10);
  ASSERT_FALSE(put.ok());
  EXPECT_NE(put.error().text().find("ended after 3 of 10 bytes"), std::string::npos)
      << put.error().text();
  EXPECT_TRUE(IsNotFound(client_->StatObject(bucket_, key).error()));
}

// The opposite case: the source has more than the declared size, and the surplus "ef" is left out
// without an error.
TEST_F(S3ClientTest, OnlySizeBytesAreStored) {
  const std::string key = Key("prefix-only");
  ASSERT_TRUE(client_->PutObject(bucket_, key, StringSource("abcdef"), 4).ok());
  auto reader = client_->GetObject(bucket_, key);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(*ReadAll(**reader), "abcd");
}

// Removal is idempotent: the second call finds nothing and still succeeds. TearDown relies on
// this, as it removes this key once more.
TEST_F(S3ClientTest, RemoveObject) {
  const std::string key = Key("to-remove");
  ASSERT_TRUE(client_->PutObject(bucket_, key, StringSource("x"), 1).ok());
  EXPECT_TRUE(client_->RemoveObject(bucket_, key).ok());
  EXPECT_TRUE(IsNotFound(client_->GetObject(bucket_, key).error()));
  EXPECT_TRUE(client_->RemoveObject(bucket_, key).ok()) << "removing an absent object is no error";
}

TEST_F(S3ClientTest, WrongSecretIsRefusedWithSignatureDoesNotMatch) {
  Options o = client_->options();
  // The access key stays a known one, so the storage gets as far as comparing signatures and does
  // not refuse an unknown key.
  o.secret_key += "wrong";
  auto c = Client::New(o);
  ASSERT_TRUE(c.ok());
  auto exists = (*c)->BucketExists(bucket_);
  // A refusal is an error and not the answer false, since it says nothing about whether the bucket
  // exists.
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(AsErrorResponse(exists.error())->http_status, 403);

  auto get = (*c)->GetObject(bucket_, "any");
  ASSERT_FALSE(get.ok());
  auto r = AsErrorResponse(get.error());
  ASSERT_TRUE(r.has_value()) << get.error().text();
  EXPECT_EQ(r->http_status, 403);
  EXPECT_EQ(r->code, "SignatureDoesNotMatch");
  // Code that treats a missing object as normal must not take refused credentials for one.
  EXPECT_FALSE(IsNotFound(get.error()));

  auto put = (*c)->PutObject(bucket_, "k", StringSource("x"), 1);
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(AsErrorResponse(put.error())->code, "SignatureDoesNotMatch");
  // The probe counts only success, NoSuchBucket and AccessDenied as reachable.
  EXPECT_FALSE((*c)->Probe().ok());
}

TEST_F(S3ClientTest, ProbeOfAReachableServer) {
  errors::Error err = client_->Probe(std::chrono::seconds(30));  // generous on a busy machine
  EXPECT_TRUE(err.ok()) << err.text();
}

// Destroying a reader in mid-transfer must leave the client usable for the requests that follow.
TEST_F(S3ClientTest, ClosingAReaderEarlyEndsTheTransfer) {
  Options o = client_->options();
  auto c = Client::New(o);
  ASSERT_TRUE(c.ok());
  // 8 MiB against a first read of at most 4 KiB, so nearly all of the object is still unread when
  // the reader goes.
  const int64_t size = 8 << 20;
  const std::string key = Key("early-close");
  ASSERT_TRUE((*c)->PutObject(bucket_, key, PatternSource(size, 3), size).ok());
  for (int i = 0; i < 3; ++i) {
    auto reader = (*c)->GetObject(bucket_, key);
    ASSERT_TRUE(reader.ok()) << reader.error().text();
    std::vector<char> buf(4096);
    ASSERT_TRUE((*reader)->Read(buf).ok());
    // Destroyed with most of the object unread.
  }
  // A complete read after three abandoned ones shows that they left nothing behind which disturbs
  // a later transfer.
  auto reader = (*c)->GetObject(bucket_, key);
  ASSERT_TRUE(reader.ok());
  auto all = ReadAll(**reader, 65536);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(static_cast<int64_t>(all->size()), size);
}

// One client is used from four threads at once for uploads, downloads and probes, and each thread
// must get back exactly its own object.
TEST_F(S3ClientTest, ConcurrentCallersShareOneClient) {
  Options o = client_->options();
  o.part_size = 5LL << 20;
  o.parallel_parts = 2;
  auto c = Client::New(o);
  ASSERT_TRUE(c.ok());
  std::shared_ptr<Client> client = *c;
  constexpr int kThreads = 4;
  std::vector<std::string> keys;
  keys.reserve(kThreads);
  // The keys are made before the first thread starts, because Key appends to the unguarded keys_.
  // The threads only read the finished vector.
  for (int t = 0; t < kThreads; ++t) keys.push_back(Key("concurrent/" + std::to_string(t)));
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those variables go out of
    // scope.
    threads.emplace_back([&, t] {
      // Thread 0 goes multipart, the others single PUT.
      int64_t size = t == 0 ? (11 << 20) : (100000 + t);
      // The seed is the thread's number, so bytes delivered to the wrong thread do not match.
      PatternSource src(size, static_cast<uint64_t>(t));
      auto put = client->PutObject(bucket_, keys[static_cast<size_t>(t)], src, size);
      if (!put.ok()) {
        ADD_FAILURE() << put.error().text();
        failures++;
        return;
      }
      for (int round = 0; round < 3; ++round) {
        auto r = client->GetObject(bucket_, keys[static_cast<size_t>(t)]);
        if (!r.ok()) {
          ADD_FAILURE() << r.error().text();
          failures++;
          return;
        }
        auto all = ReadAll(**r, 8192);
        if (!all.ok() || static_cast<int64_t>(all->size()) != size) {
          ADD_FAILURE() << (all.ok() ? "short object: " + std::to_string(all->size())
                                     : all.error().text());
          failures++;
          continue;
        }
        // Samples instead of comparing each byte: about 2800 checks for the 11 MiB object and 25
        // for the small ones. The odd step moves the samples across buffer borders instead of
        // hitting the same place in each.
        for (int64_t i = 0; i < size; i += 4099) {
          if ((*all)[static_cast<size_t>(i)] != PatternByte(static_cast<uint64_t>(t), i)) {
            failures++;
            break;
          }
        }
        if (errors::Error err = client->Probe(std::chrono::seconds(30));
            !err.ok()) {  // generous: timing is not the point
          ADD_FAILURE() << "probe: " << err.text();
          failures++;
        }
      }
    });
  }
  // Must come before the counter is read, and before the locals that the threads refer to are
  // destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Against the scripted server of scripted_server_for_test.h: the probe's verdicts, and settings
// and names refused before any request.

using s3::testing::Answer;
using s3::testing::ClientFor;
using s3::testing::ErrorBody;
using s3::testing::Received;
using s3::testing::Reply;
using s3::testing::ScriptedServer;

// Reachable means that the storage answered and accepted the credentials, so a missing bucket or
// denied access is good news here, while a bad signature, an unknown key or a server error is not.
TEST(Probe, AnswersThatCountAsReachable) {
  struct Case {
    int status;
    std::string code;
    bool reachable;
  } cases[] = {
      {200, "", true},
      {404, "NoSuchBucket", true},
      {403, "AccessDenied", true},
      {403, "SignatureDoesNotMatch", false},
      {403, "InvalidAccessKeyId", false},
      {500, "InternalError", false},
      {404, "", true},  // a body-less 404 of a bucket request reads as NoSuchBucket
      {502, "", false},
  };
  for (const Case& c : cases) {
    // A new server and a new client for each row keep the request count and the verdict free of
    // earlier rows. The handler refers to c, which outlives the server.
    ScriptedServer server([&](const Received&, int) {
      std::string body = c.status == 200 ? "<LocationConstraint>dc1</LocationConstraint>"
                                         : (c.code.empty() ? "" : ErrorBody(c.code));
      return Reply{Answer(c.status, "X", body)};
    });
    errors::Error err = ClientFor(server.endpoint())->Probe();
    EXPECT_EQ(err.ok(), c.reachable) << c.status << " " << c.code << ": " << err.text();
    EXPECT_EQ(server.requests(), 1) << "the probe is one request, never repeated";
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    // rfind with position 0 tests for a prefix. The name behind it is left open.
    EXPECT_EQ(got[0].target.rfind("/probe-health-", 0), 0u) << got[0].target;
    EXPECT_NE(got[0].target.find("?location"), std::string::npos) << got[0].target;
  }
}

// The limit passed to Probe has to end the wait: the reply is scripted with 20 seconds and the
// probe is given 300 ms.
TEST(Probe, SilentServerIsUnreachableWithinTheLimit) {
  ScriptedServer server([](const Received&, int) {
    return Reply{"", false, std::chrono::seconds(20)};
  });
  errors::Error err = ClientFor(server.endpoint())->Probe(std::chrono::milliseconds(300));
  ASSERT_FALSE(err.ok());
  // The first letter is left out so that the text matches whether or not it is capitalised.
  EXPECT_NE(err.text().find("imed out"), std::string::npos) << err.text();
  EXPECT_EQ(server.requests(), 1);
}

TEST(Probe, ProbesInFlightShareOneRequest) {
  ScriptedServer server([](const Received&, int) {
    // Half a second keeps the first request open long enough for other threads to arrive while it
    // is in flight. NoSuchBucket counts as reachable, so all four must succeed.
    return Reply{Answer(404, "Not Found", ErrorBody("NoSuchBucket")), false,
                 std::chrono::milliseconds(500)};
  });
  auto client = ClientFor(server.endpoint());
  std::vector<std::thread> threads;
  threads.reserve(4);
  std::atomic<int> reachable{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (client->Probe().ok()) reachable++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reachable.load(), 4);
  // Only fewer than four is demanded: a thread that starts late can miss the shared request and
  // cause one of its own, so exactly one would depend on scheduling.
  EXPECT_LT(server.requests(), 4);
}

// Client::New checks the settings itself, so a bad one is reported at start with its value instead
// of as an obscure failure of the first request.
TEST(Options, BadSettingsAreRefusedClearly) {
  struct Case {
    std::string endpoint;
    std::string want;
  } cases[] = {
      {"", "endpoint is empty"},
      {"http://h:1", "endpoint \"http://h:1\" must be host[:port] without a scheme"},
      {"h:1/path",
       "endpoint \"h:1/path\" must be host[:port] (no path, blanks or other characters)"},
      {"h:", "endpoint \"h:\" has an empty port"},
      {"h:99999", "endpoint \"h:99999\" has an invalid port"},
      {"h:0", "endpoint \"h:0\" has an invalid port"},
      {"h:1:2", "endpoint \"h:1:2\" must be host[:port] (IPv6 addresses in brackets)"},
      {"h\r\nX: y",
       "endpoint \"h\r\nX: y\" must be host[:port] (no path, blanks or other characters)"},
  };
  // Each row sets the endpoint and leaves the other options at their defaults, so the message can
  // only be about the endpoint. The row with a line break matters because the endpoint is written
  // into the Host header as it stands.
  for (const Case& c : cases) {
    Options o;
    o.endpoint = c.endpoint;
    auto client = Client::New(o);
    ASSERT_FALSE(client.ok()) << c.endpoint;
    EXPECT_EQ(client.error().text(), c.want);
  }
  // The forms that must pass: a bare name, a name with a port, a bracketed IPv6 address with a
  // port, and an IPv4 address.
  for (const char* ok : {"h", "h:1", "s3.example.com:443", "[::1]:7480", "10.0.0.1"}) {
    Options o;
    o.endpoint = ok;
    EXPECT_TRUE(Client::New(o).ok()) << ok;
  }
  // One Options object is reused. Each bad value is put right before the next is set, so every
  // message belongs to the field just changed.
  Options o;
  o.endpoint = "h";
  o.part_size = 1 << 20;
  EXPECT_EQ(Client::New(o).error().text(), "part size 1048576 is below 5 MiB");
  // Exactly 5 MiB is allowed: the next error is about the threshold and no longer about the part
  // size.
  o.part_size = 5 << 20;
  o.multipart_threshold = -1;
  EXPECT_EQ(Client::New(o).error().text(), "multipart threshold -1 is not within 0 to 5 GiB");
  // One byte above the upper limit, to pin the border itself.
  o.multipart_threshold = (5LL << 30) + 1;
  EXPECT_EQ(Client::New(o).error().text(),
            "multipart threshold 5368709121 is not within 0 to 5 GiB");
  o.multipart_threshold = 0;
  o.download_streams = 0;
  EXPECT_EQ(Client::New(o).error().text(), "download streams must be within 1 to 64");
  o.download_streams = 4;
  // Half of the smallest range allowed, 524288 bytes against 1048576.
  o.range_size = 1 << 19;
  EXPECT_EQ(Client::New(o).error().text(), "range size 524288 is not within 1 MiB to 64 MiB");
  o.range_size = 4 << 20;
  o.access_key = "AK\r\nInjected: 1";
  EXPECT_EQ(Client::New(o).error().text(), "access key has control characters");
}

// The server would answer 200 to anything, so a name that slipped through would show both as a
// missing error and in the request count.
TEST(Arguments, BadNamesAreRefusedWithoutARequest) {
  ScriptedServer server([](const Received&, int) { return Reply{Answer(200, "OK", "")}; });
  auto c = ClientFor(server.endpoint());
  EXPECT_EQ(c->GetObject("", "k").error().text(), "bucket name is empty");
  EXPECT_EQ(c->GetObject("b", "").error().text(), "object key is empty");
  EXPECT_EQ(c->GetObject("a/b", "k").error().text(), "invalid bucket name \"a/b\"");
  // A source is needed to make the call, but its content plays no part: the negative size is
  // refused first.
  class None : public UploadSource {
   public:
    errors::Result<size_t> ReadAt(int64_t, std::span<char>) const override { return size_t{0}; }
  } none;
  EXPECT_EQ(c->PutObject("b", "k", none, -1).error().text(), "object size -1 is negative");
  EXPECT_EQ(server.requests(), 0);
}

}  // namespace
}  // namespace rc::s3
