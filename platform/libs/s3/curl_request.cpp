/*
 * Translates a Request and the client's Options into a configured curl handle. The headers are
 * signed and listed first-hand here, so what is signed and what is sent come from the same values,
 * and the handle then gets its address, limits, callbacks and method. The payload hash decides
 * whether the body is framed in chunks, and the Exchange passed to the callbacks must agree with
 * that choice. Exchange, URL and error buffer belong to the caller.
 */
#include "platform/libs/s3/internal/curl_request.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/libs/s3/internal/chunked_body.h"
#include "platform/libs/s3/sigv4.h"

namespace rc::s3::internal {
namespace {

// Both buffers are larger than curl's defaults, so big objects move with fewer callback calls.
constexpr long kReceiveBufferSize = 256L * 1024;
constexpr long kUploadBufferSize = 1024L * 1024;
constexpr char kUserAgent[] = "record_converter-s3/1";

}  // namespace

// Both conditions count: a body held in memory is sent unframed, whatever the hash says.
bool ChunkedUpload(const Request& request, std::string_view payload_hash) {
  return request.source != nullptr && payload_hash == kStreamingPayload;
}

Signature AddSignedHeaders(curl::HeaderList& headers, const Request& request,
                           std::string_view payload_hash, const Options& options) {
  // Taken once, because the signature and the x-amz-date header must carry the same time.
  std::string amz_date = AmzDate(std::chrono::system_clock::now());
  SigningRequest sreq;
  sreq.method = request.method;
  // Gives "/" without a bucket, "/b" for a bucket and "/b/dir/k" for a key "dir/k". The key goes
  // in unencoded.
  sreq.path = "/";
  if (!request.bucket.empty()) {
    sreq.path += request.bucket;
    if (!request.key.empty()) sreq.path += "/" + request.key;
  }
  sreq.query = request.query;
  sreq.headers = {{"host", options.endpoint},
                  {"x-amz-date", amz_date},
                  {"x-amz-content-sha256", std::string(payload_hash)}};
  // The aws-chunked body's length before framing, signed so that it cannot be changed on the
  // way. No Content-Encoding: aws-chunked: the payload hash tells the storage how the body is
  // framed, and RGW 16 would store the encoding as the object's own.
  std::vector<std::pair<std::string, std::string>> framing_headers;
  // A const view, so that the braced list in the loop below holds two pointers of one type.
  const auto& framing = framing_headers;
  if (ChunkedUpload(request, payload_hash)) {
    framing_headers = {{"x-amz-decoded-content-length", std::to_string(request.source_length)}};
  }
  for (const auto& h : framing) sreq.headers.push_back(h);
  for (const auto& h : request.headers) sreq.headers.push_back(h);
  sreq.payload_hash = std::string(payload_hash);
  Signature sig = SignV4(
      sreq, SigningKey{options.access_key, options.secret_key, options.region, "s3"}, amz_date);

  // Written out because curl omits a default port from its own Host header, which would then
  // differ from the signed one.
  headers.Append("Host: " + options.endpoint);
  headers.Append("x-amz-date: " + amz_date);
  headers.Append("x-amz-content-sha256: " + std::string(payload_hash));
  headers.Append("Authorization: " + sig.authorization);
  for (const auto* list : {&framing, &request.headers}) {
    for (const auto& [name, value] : *list) {
      std::string line = name;
      line.append(": ").append(value);
      headers.Append(line);
    }
  }
  headers.Append("Expect:");  // no 100-continue round trip
  // A name without a value makes curl drop the header it would add itself.
  headers.Append("Accept:");
  return sig;
}

void SetConnectionOptions(CURL* h, const std::string& url, const Request& request,
                          const Options& options, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for timeouts, which would be unsound with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy also overrides the proxy variables of the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Otherwise curl would collapse "/../" in a key, and the path would no longer match the
  // signature.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // A signature covers host and path, so it would not hold at a redirect's target.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  // curl keeps this pointer, so the buffer must outlive the transfer.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  long connect_ms = static_cast<long>(options.connect_timeout.count());
  if (request.timeout.count() > 0) {
    // Connecting may not outlast the whole request: 5000 ms with a request limit of 300 ms becomes
    // 300.
    connect_ms = std::min<long>(connect_ms, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  // At least 1, because curl reads 0 as its own long default.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(connect_ms, 1L));
  if (options.use_ssl && options.insecure_skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (options.use_ssl && !options.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    // Without the default directory, the named file alone decides which authorities count.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
}

void SetCallbacks(CURL* h, Exchange& ex, std::chrono::milliseconds stall_timeout) {
  curl::SetHeaderCallback(h, ex);
  curl::SetWriteCallback(h, ex);
  ex.stall_timeout = stall_timeout;
  // Starts the stall clock now, so that time before the transfer is not counted as a stall.
  ex.last_move = std::chrono::steady_clock::now();
  curl::SetProgressCallback(h, ex);
}

// ex.chunked must be set before this call, since it selects the announced length.
void SetMethod(CURL* h, const Request& request, Exchange& ex) {
  const bool has_body = request.source != nullptr || !request.body.empty();
  if (request.method == "HEAD") {
    // Tells curl not to wait for a body, although the answer may state a length.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && !has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "DELETE" && !has_body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    // PUT and POST, with or without body: an upload of known length.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    // An upload is a PUT by default, so other methods only replace the verb.
    if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl::SetReadCallback(h, ex);
    if (ex.chunked != nullptr) {
      // The length on the wire includes the framing and so exceeds source_length, which travels in
      // x-amz-decoded-content-length.
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(ChunkedBody::EncodedLength(request.source_length)));
    } else if (request.source != nullptr) {
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.source_length));
    } else {
      // An empty body announces 0. With the length unknown, curl would switch to chunked transfer
      // encoding.
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }
}

}  // namespace rc::s3::internal
