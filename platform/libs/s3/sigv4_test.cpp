#include "platform/libs/s3/sigv4.h"

#include <gtest/gtest.h>

namespace rc::s3 {
namespace {

// The worked examples of AWS's "Signature Version 4: Authenticating Requests (AWS Signature
// Version 4) / Examples" page for S3: example credentials, 24 May 2013, us-east-1, bucket
// examplebucket addressed virtual-host style.
const SigningKey kExampleKey{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                             "us-east-1", "s3"};
constexpr char kDate[] = "20130524T000000Z";
constexpr char kHost[] = "examplebucket.s3.amazonaws.com";

struct Example {
  std::string name;
  SigningRequest request;
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
};

std::vector<Example> AwsExamples() {
  const std::string empty(kEmptyPayloadHash);
  const std::string put_hash = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
  return {
      {"GetObjectWithRange",
       {"GET",
        "/test.txt",
        {},
        {{"Host", kHost},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", empty},
         {"x-amz-date", kDate}},
        empty},
       "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
       "x-amz-content-sha256:" +
           empty +
           "\nx-amz-date:20130524T000000Z\n\n"
           "host;range;x-amz-content-sha256;x-amz-date\n" +
           empty,
       "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
       "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PutObject",
       {"PUT",
        "/test$file.text",
        {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"Host", kHost},
         {"x-amz-content-sha256", put_hash},
         {"x-amz-date", kDate},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
        put_hash},
       "PUT\n/test%24file.text\n\ndate:Fri, 24 May 2013 00:00:00 GMT\n"
       "host:examplebucket.s3.amazonaws.com\nx-amz-content-sha256:" +
           put_hash +
           "\n"
           "x-amz-date:20130524T000000Z\nx-amz-storage-class:REDUCED_REDUNDANCY\n\n"
           "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class\n" +
           put_hash,
       "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
       "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GetBucketLifecycle",
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"Host", kHost}, {"x-amz-content-sha256", empty}, {"x-amz-date", kDate}},
        empty},
       "GET\n/\nlifecycle=\nhost:examplebucket.s3.amazonaws.com\nx-amz-content-sha256:" + empty +
           "\nx-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n" + empty,
       "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
       "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"ListObjects",
       // Given out of order: the canonical query is sorted.
       {"GET",
        "/",
        {{"prefix", "J"}, {"max-keys", "2"}},
        {{"x-amz-date", kDate}, {"Host", kHost}, {"x-amz-content-sha256", empty}},
        empty},
       "GET\n/\nmax-keys=2&prefix=J\nhost:examplebucket.s3.amazonaws.com\nx-amz-content-sha256:" +
           empty + "\nx-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n" +
           empty,
       "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
       "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
}

TEST(SignV4, MatchesAwsPublishedExamples) {
  for (const Example& ex : AwsExamples()) {
    SCOPED_TRACE(ex.name);
    Signature sig = SignV4(ex.request, kExampleKey, kDate);
    EXPECT_EQ(sig.canonical_request, ex.canonical_request);
    EXPECT_EQ(sig.string_to_sign, ex.string_to_sign);
    EXPECT_EQ(sig.signature, ex.signature);
    EXPECT_EQ(sig.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
              "aws4_request,SignedHeaders=" +
                  sig.signed_headers + ",Signature=" + ex.signature);
  }
}

TEST(SignV4, PayloadHashOfTheExampleBody) {
  EXPECT_EQ(Sha256Hex("Welcome to Amazon S3."),
            "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(Sha256Hex(""), kEmptyPayloadHash);
}

TEST(SignV4, RegionServiceAndTimeChangeTheSignature) {
  SigningRequest req = AwsExamples()[0].request;
  const std::string base = SignV4(req, kExampleKey, kDate).signature;
  SigningKey other_region = kExampleKey;
  other_region.region = "dc1";
  Signature dc1 = SignV4(req, other_region, kDate);
  EXPECT_NE(dc1.signature, base);
  EXPECT_NE(dc1.string_to_sign.find("20130524/dc1/s3/aws4_request"), std::string::npos);
  EXPECT_NE(SignV4(req, kExampleKey, "20130525T000000Z").signature, base);
  SigningKey other_secret = kExampleKey;
  other_secret.secret_key += "x";
  EXPECT_NE(SignV4(req, other_secret, kDate).signature, base);
}

TEST(SignV4, HeaderValuesAreTrimmedAndRepeatedNamesJoined) {
  SigningRequest req{
      "GET",
      "/b/k",
      {},
      {{"Host", "h"}, {"X-Amz-Meta-A", "  two   words  "}, {"x-amz-meta-a", "second"}},
      std::string(kEmptyPayloadHash)};
  Signature sig = SignV4(req, kExampleKey, kDate);
  EXPECT_NE(sig.canonical_request.find("\nx-amz-meta-a:two words,second\n"), std::string::npos)
      << sig.canonical_request;
  EXPECT_EQ(sig.signed_headers, "host;x-amz-meta-a");
}

TEST(SignV4, PathAndQueryEncoding) {
  SigningRequest req{"GET",
                     "/bucket/dir/a b+c~é.ts",
                     {{"key", "a/b c"}, {"a", ""}},
                     {{"host", "h"}},
                     std::string(kUnsignedPayload)};
  Signature sig = SignV4(req, kExampleKey, kDate);
  EXPECT_EQ(sig.canonical_request.substr(0, sig.canonical_request.find("\nhost")),
            "GET\n/bucket/dir/a%20b%2Bc~%C3%A9.ts\na=&key=a%2Fb%20c");
  EXPECT_EQ(sig.canonical_request.substr(sig.canonical_request.size() - 16), "UNSIGNED-PAYLOAD");
}

TEST(UriEncode, Rules) {
  struct Case {
    std::string in;
    bool encode_slash;
    std::string want;
  } cases[] = {
      {"AZaz09-._~", true, "AZaz09-._~"},
      {"a/b", false, "a/b"},
      {"a/b", true, "a%2Fb"},
      {" +*%$&=?#", true, "%20%2B%2A%25%24%26%3D%3F%23"},
      {"\xff\x01", false, "%FF%01"},
      {"", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UriEncode(c.in, c.encode_slash), c.want) << c.in;
}

TEST(AmzDate, FormatsUtc) {
  EXPECT_EQ(AmzDate(std::chrono::system_clock::from_time_t(1369353600)), kDate);
  EXPECT_EQ(AmzDate(std::chrono::system_clock::from_time_t(0)), "19700101T000000Z");
}

}  // namespace
}  // namespace rc::s3
