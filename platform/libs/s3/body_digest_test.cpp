// The payload digest of a request's body (body_digest.cpp). Against the scripted server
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
#include "platform/libs/s3/string_source_for_test.h"
#include "platform/libs/s3/transport.h"

namespace rc::s3 {
namespace {

using namespace ::rc::s3::testing;  // NOLINT(google-build-using-namespace)

// The body of the signing examples (21 bytes).
constexpr char kWelcomeText[] = "Welcome to Amazon S3.";

TEST(Requests, PlainHttpBodiesAreSignedByTheirHash) {
  ScriptedServer server(
      [](const Received&, int) { return Reply{Answer(200, "OK", "", "ETag: \"e\"\r\n")}; });
  const StringSource text(kWelcomeText);
  auto put = ClientFor(server.endpoint())->PutObject("b", "k", text, 21);
  ASSERT_TRUE(put.ok()) << put.error().text();
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "Welcome to Amazon S3.");
  EXPECT_EQ(HeaderValue(got[0].head, "x-amz-content-sha256"),
            "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(HeaderValue(got[0].head, "content-length"), "21");
}

// With kContentMd5 the body goes unsigned under a Content-MD5 header that the signature covers,
// so the storage checks the body against it and nobody on the way can change either.
TEST(Requests, WithContentMd5APlainHttpBodyGoesUnderASignedDigest) {
  ScriptedServer server(
      [](const Received&, int) { return Reply{Answer(200, "OK", "", "ETag: \"e\"\r\n")}; });
  const StringSource text(kWelcomeText);
  Options o = ClientFor(server.endpoint())->options();
  o.upload_check = UploadCheck::kContentMd5;
  auto c = Client::New(o);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto put = (*c)->PutObject("b", "k", text, 21);
  ASSERT_TRUE(put.ok()) << put.error().text();
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "Welcome to Amazon S3.");
  EXPECT_EQ(HeaderValue(got[0].head, "x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(HeaderValue(got[0].head, "content-md5"), "1EfQ6PKJ8WoS/2AnznfCWA==");
  EXPECT_NE(HeaderValue(got[0].head, "authorization")
                .find("SignedHeaders=content-md5;host;x-amz-content-sha256;x-amz-date,"),
            std::string::npos)
      << got[0].head;
  // Requests without a body from a source keep their hash and get no digest header.
  ASSERT_TRUE((*c)->BucketExists("b").ok());
  got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(HeaderValue(got[1].head, "content-md5"), "");
}

// With kChunkedSha256 the body goes aws-chunked: framed, each chunk signed on from the request's
// own signature, under a signed x-amz-decoded-content-length and a Content-Length of the framed
// body, and without a Content-Encoding the storage would keep. An empty body is signed whole.
TEST(Requests, ChunkedPlainHttpBodiesAreSignedChunkByChunk) {
  ScriptedServer server(
      [](const Received&, int) { return Reply{Answer(200, "OK", "", "ETag: \"e\"\r\n")}; });
  const StringSource text(kWelcomeText);
  Options o = ClientFor(server.endpoint())->options();
  o.upload_check = UploadCheck::kChunkedSha256;
  auto c = Client::New(o);
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_TRUE((*c)->PutObject("b", "k", text, 21).ok());
  ASSERT_TRUE((*c)->PutObject("b", "empty", text, 0).ok());
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  const std::string& head = got[0].head;
  EXPECT_EQ(HeaderValue(head, "x-amz-content-sha256"), kStreamingPayload);
  EXPECT_EQ(HeaderValue(head, "x-amz-decoded-content-length"), "21");
  EXPECT_EQ(HeaderValue(head, "content-encoding"), "");
  EXPECT_EQ(HeaderValue(head, "content-md5"), "");
  EXPECT_EQ(HeaderValue(head, "content-length"), std::to_string(got[0].body.size()));
  const std::string auth = HeaderValue(head, "authorization");
  EXPECT_NE(auth.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
                      "x-amz-decoded-content-length,"),
            std::string::npos)
      << head;
  // The chunk signatures chain from the request's: recomputed here from the seed.
  Signature seed = SignV4(SigningRequest{"GET", "/", {}, {}, std::string(kEmptyPayloadHash)},
                          SigningKey{o.access_key, o.secret_key, o.region, "s3"},
                          HeaderValue(head, "x-amz-date"));
  seed.signature = auth.substr(auth.find("Signature=") + 10);
  const std::string first =
      ChunkSignature(seed, seed.signature, Sha256Hex("Welcome to Amazon S3."));
  const std::string last = ChunkSignature(seed, first, kEmptyPayloadHash);
  EXPECT_EQ(got[0].body, "15;chunk-signature=" + first + "\r\nWelcome to Amazon S3.\r\n" +
                             "0;chunk-signature=" + last + "\r\n\r\n");
  EXPECT_EQ(HeaderValue(got[1].head, "x-amz-content-sha256"), kEmptyPayloadHash);
  EXPECT_EQ(HeaderValue(got[1].head, "x-amz-decoded-content-length"), "");
  EXPECT_EQ(got[1].body, "");
}

}  // namespace
}  // namespace rc::s3
