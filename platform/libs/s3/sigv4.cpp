/*
 * Computes AWS Signature Version 4 signatures from the parts of a request, sending nothing and
 * keeping no state between calls. SignV4 brings path, query and headers into one canonical text,
 * hashes it into the string to sign, and signs that with a key derived from the secret, the day,
 * the region and the service. The Signature it returns also carries that key, the scope and the
 * time, from which ChunkSignature signs the chunks of a streamed body. The payload hash is used as
 * the caller gives it.
 */
#include "platform/libs/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>

#include "platform/libs/text/ascii.h"
#include "platform/libs/text/hex.h"

namespace rc::s3 {
namespace {

// Returns the raw 32 bytes, not hex: SignV4 feeds each result in as the next key.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Trims surrounding blanks and reduces inner runs of blanks to one.
std::string CanonicalHeaderValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool pending_space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // Leading blanks set nothing because out is still empty, and trailing ones are never
      // written: "  a   b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return text::HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Works byte by byte, so UTF-8 characters become one escape per byte. "a b/c" gives "a%20b%2Fc",
// or "a%20b/c" when slashes are kept, as for paths.
std::string UriEncode(std::string_view text, bool encode_slash) {
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (c == '/' && !encode_slash)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      text::AppendHexByte(out, c, text::HexCase::kUpper);
    }
  }
  return out;
}

// UTC, to the second, in 16 characters; SignV4 takes the first eight as the day.
std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Signature SignV4(const SigningRequest& request, const SigningKey& key, std::string_view amz_date) {
  Signature sig;

  std::vector<std::pair<std::string, std::string>> query;
  query.reserve(request.query.size());
  for (const auto& [name, value] : request.query) {
    query.emplace_back(UriEncode(name, true), UriEncode(value, true));
  }
  // Sorted after encoding, since the signature format orders the encoded names, and equal names by
  // value.
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [name, value] : query) {
    if (!canonical_query.empty()) canonical_query.push_back('&');
    // The "=" stays even without a value: "uploads" is signed as "uploads=".
    canonical_query.append(name).append("=").append(value);
  }

  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) {
    headers.emplace_back(text::AsciiToLower(name), CanonicalHeaderValue(value));
  }
  // Stable, so that repeated names keep the order their values are joined in below.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Repeated names join their values with commas, in the order given.
  std::string canonical_headers;
  std::string signed_headers;
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      // x-a with 1 and then 2 becomes "x-a:1,2", and its name enters signed_headers once.
      canonical_headers.pop_back();  // the newline
      canonical_headers.append(",").append(headers[i].second).append("\n");
      continue;
    }
    canonical_headers.append(headers[i].first).append(":").append(headers[i].second).append("\n");
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers.append(headers[i].first);
  }

  std::string path = request.path.empty() ? "/" : request.path;
  // The path is encoded here, so it must come in unencoded: a "%20" in it would be signed as
  // "%2520". The canonical headers end in a newline already; the one added makes the blank line
  // the format requires.
  sig.canonical_request = request.method + "\n" + UriEncode(path, false) + "\n" + canonical_query +
                          "\n" + canonical_headers + "\n" + signed_headers + "\n" +
                          request.payload_hash;

  std::string date(amz_date.substr(0, 8));
  std::string scope = date + "/" + key.region + "/" + key.service + "/aws4_request";
  sig.string_to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" +
                       Sha256Hex(sig.canonical_request);

  // Each step keys the next, so the result is valid only for this day, region and service.
  std::string k = HmacSha256("AWS4" + key.secret_key, date);
  k = HmacSha256(k, key.region);
  k = HmacSha256(k, key.service);
  k = HmacSha256(k, "aws4_request");
  std::string mac = HmacSha256(k, sig.string_to_sign);
  sig.signature = text::HexEncode(mac);
  sig.signed_headers = signed_headers;
  sig.amz_date = std::string(amz_date);
  sig.scope = scope;
  sig.signing_key = k;
  sig.authorization = "AWS4-HMAC-SHA256 Credential=" + key.access_key + "/" + scope +
                      ",SignedHeaders=" + signed_headers + ",Signature=" + sig.signature;
  return sig;
}

// Signatures form a chain: previous is the seed's signature for the first chunk, then that of the
// chunk before, so chunks must be signed in the order they are sent.
std::string ChunkSignature(const Signature& seed, std::string_view previous,
                           std::string_view chunk_sha256_hex) {
  std::string to_sign = "AWS4-HMAC-SHA256-PAYLOAD\n";
  to_sign.append(seed.amz_date).append("\n").append(seed.scope).append("\n");
  to_sign.append(previous).append("\n").append(kEmptyPayloadHash).append("\n");
  to_sign.append(chunk_sha256_hex);
  return text::HexEncode(HmacSha256(seed.signing_key, to_sign));
}

}  // namespace rc::s3
