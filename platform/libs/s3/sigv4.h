// AWS Signature Version 4 for S3 (header-based authorization).
//
// Pure functions: the region and the signing time are parameters, so signatures are
// reproducible. The canonical request follows S3's rules: the path is URI-encoded once with "/"
// kept, query names and values are URI-encoded (also "/") and sorted by name then value, a query
// name without a value signs as "name=", header names are lower-cased, values trimmed with inner
// runs of blanks reduced to one, headers sorted by name, and every header given is signed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rc::s3 {

// SHA-256 of the empty string, hex: the payload hash of a request without body.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// The payload hash of an aws-chunked body whose chunks are signed one by one (ChunkSignature).
inline constexpr std::string_view kStreamingPayload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";

struct SigningRequest {
  std::string method;  // "GET", "PUT", ...
  std::string path;    // the request path, not yet encoded, e.g. "/bucket/a b.txt"
  std::vector<std::pair<std::string, std::string>> query;    // not yet encoded; any order
  std::vector<std::pair<std::string, std::string>> headers;  // all to be signed; host included
  std::string payload_hash;  // hex SHA-256 of the body, or kUnsignedPayload
};

struct SigningKey {
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string service = "s3";
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;       // hex
  std::string authorization;   // value of the Authorization header
  std::string signed_headers;  // e.g. "host;x-amz-content-sha256;x-amz-date"
  // What the chunks of an aws-chunked body are signed with: the signing time, the credential
  // scope ("YYYYMMDD/region/service/aws4_request") and the day's derived key (binary).
  std::string amz_date;
  std::string scope;
  std::string signing_key;
};

// amz_date is the signing time as "YYYYMMDDTHHMMSSZ" (it must equal the x-amz-date header
// given in request.headers).
Signature SignV4(const SigningRequest& request, const SigningKey& key, std::string_view amz_date);

// The signature of one chunk of an aws-chunked body (STREAMING-AWS4-HMAC-SHA256-PAYLOAD), hex:
// chained to previous, the signature of the chunk before it (the request's own, seed.signature,
// for the first chunk), over the chunk's SHA-256 (hex). The last chunk is the empty one.
std::string ChunkSignature(const Signature& seed, std::string_view previous,
                           std::string_view chunk_sha256_hex);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string AmzDate(std::chrono::system_clock::time_point t);

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (and "/" unless encode_slash), as
// "%XX" with upper-case hex digits.
std::string UriEncode(std::string_view text, bool encode_slash);

// Lower-case hex of SHA-256 of data.
std::string Sha256Hex(std::string_view data);

}  // namespace rc::s3
