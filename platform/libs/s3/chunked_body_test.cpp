// The aws-chunked body (internal/chunked_body.h): its framing and chunk signatures against AWS's
// worked example, and the same bytes whatever buffer libcurl offers.
#include "platform/libs/s3/internal/chunked_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/libs/s3/sigv4.h"
#include "platform/libs/s3/string_source_for_test.h"

namespace rc::s3::internal {
namespace {

using testing::StringSource;

// The example of AWS's "Transferring Payload in Multiple Chunks" page: 66560 bytes of 'a' in
// chunks of 64 KiB, PUT /examplebucket/chunkObject.txt with the example credentials.
constexpr char kSeed[] = "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9";
constexpr char kChunk1[] = "ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648";
constexpr char kChunk2[] = "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497";
constexpr char kLast[] = "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9";
constexpr int64_t kExampleSize = 66560;
constexpr size_t kExampleChunk = 65536;

Signature ExampleSeed() {
  SigningRequest req;
  req.method = "PUT";
  req.path = "/examplebucket/chunkObject.txt";
  req.headers = {{"content-encoding", "aws-chunked"},
                 {"content-length", "66824"},
                 {"host", "s3.amazonaws.com"},
                 {"x-amz-content-sha256", std::string(kStreamingPayload)},
                 {"x-amz-date", "20130524T000000Z"},
                 {"x-amz-decoded-content-length", "66560"},
                 {"x-amz-storage-class", "REDUCED_REDUNDANCY"}};
  req.payload_hash = std::string(kStreamingPayload);
  return SignV4(req,
                SigningKey{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                           "us-east-1", "s3"},
                "20130524T000000Z");
}

// The whole encoded body, read with buffers of read_size bytes.
errors::Result<std::string> Drain(ChunkedBody& body, size_t read_size) {
  std::string out;
  std::vector<char> buf(read_size);
  for (;;) {
    auto n = body.Read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(ChunkedBody, FramesAndSignsAwsExample) {
  const Signature seed = ExampleSeed();
  ASSERT_EQ(seed.signature, kSeed);
  EXPECT_EQ(ChunkedBody::EncodedLength(kExampleSize, kExampleChunk), 66824);
  const StringSource source(std::string(kExampleSize, 'a'));
  ChunkedBody body(source, 0, kExampleSize, seed, kExampleChunk);
  auto got = Drain(body, 1 << 20);
  ASSERT_TRUE(got.ok()) << got.error().text();
  const std::string expected = "10000;chunk-signature=" + std::string(kChunk1) + "\r\n" +
                               std::string(65536, 'a') + "\r\n400;chunk-signature=" + kChunk2 +
                               "\r\n" + std::string(1024, 'a') + "\r\n0;chunk-signature=" + kLast +
                               "\r\n\r\n";
  EXPECT_EQ(*got, expected);
}

// However libcurl cuts its reads (a byte at a time, less than a frame, exactly one, more), the
// bytes and their length are the same; a rewind in the middle starts the same body over.
TEST(ChunkedBody, SameBytesWhateverTheReadSizeAndAfterARewind) {
  const Signature seed = ExampleSeed();
  const size_t chunk = 1000;
  for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{999}, int64_t{1000}, int64_t{1001},
                       int64_t{3000}, int64_t{4321}}) {
    std::string data(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    // Framed at an offset into the source, as a part is.
    const StringSource source("xyz" + data);
    ChunkedBody reference(source, 3, size, seed, chunk);
    auto whole = Drain(reference, 1 << 20);
    ASSERT_TRUE(whole.ok()) << whole.error().text();
    ASSERT_EQ(static_cast<int64_t>(whole->size()), ChunkedBody::EncodedLength(size, chunk)) << size;
    for (size_t read_size : {size_t{1}, size_t{7}, size_t{100}, size_t{1086}, size_t{1087},
                             size_t{1088}, size_t{4096}}) {
      SCOPED_TRACE(::testing::Message() << "size " << size << ", reads of " << read_size);
      ChunkedBody body(source, 3, size, seed, chunk);
      std::vector<char> buf(read_size);
      ASSERT_TRUE(body.Read(buf).ok());
      body.Rewind();
      auto got = Drain(body, read_size);
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, *whole);
    }
    // What the framing carries is the data, in order.
    std::string decoded;
    for (size_t pos = 0;;) {
      const size_t semi = whole->find(';', pos);
      ASSERT_NE(semi, std::string::npos);
      const size_t n = std::stoul(whole->substr(pos, semi - pos), nullptr, 16);
      const size_t start = whole->find("\r\n", semi) + 2;
      decoded.append(*whole, start, n);
      pos = start + n + 2;
      if (n == 0) {
        EXPECT_EQ(pos, whole->size());
        break;
      }
    }
    EXPECT_EQ(decoded, data) << size;
  }
}

TEST(ChunkedBody, ASourceThatFailsOrEndsEarlyIsAnError) {
  class Failing : public UploadSource {
   public:
    errors::Result<size_t> ReadAt(int64_t, std::span<char>) const override {
      return errors::Error::New("disk on fire");
    }
  };
  const Failing failing;
  const StringSource short_source(std::string(1500, 'b'));
  struct Case {
    const UploadSource* source;
    size_t read_size;
    std::string error;
  };
  const Case cases[] = {
      {&failing, 1 << 20, "disk on fire"},
      {&failing, 10, "disk on fire"},
      {&short_source, 1 << 20, "upload source ended after 1500 of 2000 bytes"},
      {&short_source, 10, "upload source ended after 1500 of 2000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + ", reads of " + std::to_string(c.read_size));
    ChunkedBody body(*c.source, 0, 2000, ExampleSeed(), 1000);
    auto got = Drain(body, c.read_size);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
  }
}

}  // namespace
}  // namespace rc::s3::internal
