#include "platform/libs/s3/transport.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <random>
#include <thread>

#include "platform/libs/curl/callbacks.h"
#include "platform/libs/curl/global_init.h"
#include "platform/libs/curl/handle_pool.h"
#include "platform/libs/curl/header_list.h"
#include "platform/libs/s3/response_error.h"
#include "platform/libs/s3/sigv4.h"
#include "platform/libs/s3/xml.h"
#include "platform/libs/text/ascii.h"
#include "platform/libs/text/hex.h"

namespace s3::internal {
namespace {

constexpr size_t kMaxIdleHandles = 16;
constexpr long kReceiveBufferSize = 256L * 1024;
constexpr long kUploadBufferSize = 1024L * 1024;
constexpr size_t kHashChunk = size_t{256} * 1024;
constexpr char kUserAgent[] = "record_converter-s3/1";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool TransientCurlError(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
  }
}

// State of one transfer, and libcurl's callbacks for it.
struct Exchange final : curl::Callbacks {
  const Request* request = nullptr;
  Response* response = nullptr;
  BodySink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  bool headers_done = false;
  bool sink_told = false;
  bool sink_refused = false;
  // Upload body.
  int64_t sent = 0;
  errors::Error source_error;
  // Stall watch: bytes seen (headers and body, both ways) and when the count last changed.
  std::chrono::milliseconds stall_timeout{0};
  int64_t header_bytes = 0;
  int64_t moved = -1;
  std::chrono::steady_clock::time_point last_move;
  bool stalled = false;

  bool Success() const { return response->status >= 200 && response->status < 300; }

  bool TellSink() {
    sink_told = true;
    if (!sink->OnHeaders(*response)) {
      sink_refused = true;
      return false;
    }
    return true;
  }

  size_t OnHeader(const char* data, size_t len) override {
    header_bytes += static_cast<int64_t>(len);
    std::string_view line(data, len);
    if (line.substr(0, 5) == "HTTP/") {
      // A new answer (after 100 Continue, say): start over.
      response->headers.clear();
      headers_done = false;
      size_t sp = line.find(' ');
      response->status = 0;  // a status line without a number is no answer
      if (sp != std::string_view::npos) {
        std::string_view code = line.substr(sp + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), response->status);
      }
      return len;
    }
    std::string_view t = Trim(line);
    if (t.empty()) {
      if (response->status >= 200) headers_done = true;
      return len;
    }
    size_t colon = t.find(':');
    if (colon != std::string_view::npos) {
      response->headers.emplace_back(text::AsciiToLower(Trim(t.substr(0, colon))),
                                     std::string(Trim(t.substr(colon + 1))));
    }
    return len;
  }

  size_t OnWrite(const char* data, size_t len) override {
    if (sink != nullptr && Success()) {
      if (!sink_told && !TellSink()) return 0;
      if (!sink->OnData(data, len)) {
        sink_refused = true;
        return 0;
      }
      // Time spent waiting for our own reader is no stall of the storage.
      last_move = std::chrono::steady_clock::now();
      return len;
    }
    std::string& body = response->body;
    if (body.size() < kMaxCollectedBody)
      body.append(data, std::min(len, kMaxCollectedBody - body.size()));
    return len;
  }

  // The body comes from the request's source, or from its bytes.
  size_t OnRead(char* buf, size_t capacity) override {
    return request->source != nullptr ? ReadSource(buf, capacity) : ReadBytes(buf, capacity);
  }

  int OnSeek(curl_off_t offset, int origin) override {
    const int64_t length = request->source != nullptr ? request->source_length
                                                      : static_cast<int64_t>(request->body.size());
    if (origin != SEEK_SET || offset < 0 || offset > length) return CURL_SEEKFUNC_FAIL;
    sent = offset;
    return CURL_SEEKFUNC_OK;
  }

  // Called by libcurl about once a second even while nothing moves.
  int OnProgress(curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) override {
    if (cancel != nullptr && cancel->load()) return 1;
    int64_t now_moved = static_cast<int64_t>(dlnow) + static_cast<int64_t>(ulnow) + header_bytes;
    auto now = std::chrono::steady_clock::now();
    if (now_moved != moved) {
      moved = now_moved;
      last_move = now;
      return 0;
    }
    if (now - last_move >= stall_timeout) {
      stalled = true;
      return 1;
    }
    return 0;
  }

  size_t ReadSource(char* buf, size_t capacity) {
    const Request& req = *request;
    int64_t remaining = req.source_length - sent;
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(capacity)));
    if (want == 0) return 0;
    auto got = req.source->ReadAt(req.source_offset + sent, std::span<char>(buf, want));
    if (!got.ok()) {
      source_error = got.error();
      return CURL_READFUNC_ABORT;
    }
    if (*got == 0) {
      source_error = errors::Error::New(
          "upload source ended after " + std::to_string(req.source_offset + sent) + " of " +
          std::to_string(req.source_offset + req.source_length) + " bytes");
      return CURL_READFUNC_ABORT;
    }
    sent += static_cast<int64_t>(*got);
    // Time spent reading our own source is no stall of the storage.
    last_move = std::chrono::steady_clock::now();
    return *got;
  }

  size_t ReadBytes(char* buf, size_t capacity) {
    const std::string& body = request->body;
    size_t want = std::min(capacity, body.size() - static_cast<size_t>(sent));
    std::copy_n(body.data() + sent, want, buf);
    sent += static_cast<int64_t>(want);
    return want;
  }
};

// The signed headers: host exactly as sent, the date of this attempt, the payload hash, the
// request's own; then the ones that turn off libcurl's defaults.
void AddSignedHeaders(curl::HeaderList& headers, const Request& request,
                      std::string_view payload_hash, const Options& options) {
  std::string amz_date = AmzDate(std::chrono::system_clock::now());
  SigningRequest sreq;
  sreq.method = request.method;
  sreq.path = "/";
  if (!request.bucket.empty()) {
    sreq.path += request.bucket;
    if (!request.key.empty()) sreq.path += "/" + request.key;
  }
  sreq.query = request.query;
  sreq.headers = {{"host", options.endpoint},
                  {"x-amz-date", amz_date},
                  {"x-amz-content-sha256", std::string(payload_hash)}};
  for (const auto& h : request.headers) sreq.headers.push_back(h);
  sreq.payload_hash = std::string(payload_hash);
  Signature sig = SignV4(
      sreq, SigningKey{options.access_key, options.secret_key, options.region, "s3"}, amz_date);

  headers.Append("Host: " + options.endpoint);
  headers.Append("x-amz-date: " + amz_date);
  headers.Append("x-amz-content-sha256: " + std::string(payload_hash));
  headers.Append("Authorization: " + sig.authorization);
  for (const auto& [name, value] : request.headers) {
    std::string line = name;
    line.append(": ").append(value);
    headers.Append(line);
  }
  headers.Append("Expect:");  // no 100-continue round trip
  headers.Append("Accept:");
}

// Where and how to connect: plain HTTP/1.1 to the URL as given, no proxy, no redirect, the
// time limits and the TLS settings.
void SetConnectionOptions(CURL* h, const std::string& url, const Request& request,
                          const Options& options, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  long connect_ms = static_cast<long>(options.connect_timeout.count());
  if (request.timeout.count() > 0) {
    connect_ms = std::min<long>(connect_ms, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(connect_ms, 1L));
  if (options.use_ssl && options.insecure_skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (options.use_ssl && !options.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
}

// The answer's headers and body go to ex; the stall watch runs from the start: connecting has
// its own limit, and a connection that is up but silent must not hold the request longer than
// the stall limit.
void SetCallbacks(CURL* h, Exchange& ex, std::chrono::milliseconds stall_timeout) {
  curl::SetHeaderCallback(h, ex);
  curl::SetWriteCallback(h, ex);
  ex.stall_timeout = stall_timeout;
  ex.last_move = std::chrono::steady_clock::now();
  curl::SetProgressCallback(h, ex);
}

// The method, and the body (from the request's source or its bytes) for PUT and POST.
void SetMethod(CURL* h, const Request& request, Exchange& ex) {
  const bool has_body = request.source != nullptr || !request.body.empty();
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && !has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "DELETE" && !has_body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    // PUT and POST, with or without body: an upload of known length.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl::SetReadCallback(h, ex);
    if (request.source != nullptr) {
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.source_length));
    } else {
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }
}

// The error of a transfer that did not complete; prefix is "<METHOD> <url>: ".
Attempt FailedAttempt(CURLcode rc, const Exchange& ex, const std::string& prefix,
                      const char* errbuf, std::chrono::milliseconds stall_timeout) {
  // A callback that threw (out of memory, say) was stopped at libcurl's boundary.
  if (ex.caught())
    return Attempt{errors::Wrap(ex.CaughtError(), prefix.substr(0, prefix.size() - 2)), false};
  if (!ex.source_error.ok())
    return Attempt{errors::Wrap(ex.source_error, prefix.substr(0, prefix.size() - 2)), false};
  if (ex.sink_refused)
    return Attempt{errors::Error::New(prefix + "transfer stopped by the reader"), false};
  if (rc == CURLE_ABORTED_BY_CALLBACK && ex.cancel != nullptr && ex.cancel->load()) {
    return Attempt{errors::Error::New(prefix + "cancelled"), false};
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && ex.stalled) {
    return Attempt{errors::Error::New(prefix + "transfer stalled: no byte moved for " +
                                      std::to_string(stall_timeout.count()) + " ms"),
                   true};
  }
  std::string detail =
      errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return Attempt{errors::Error::New(prefix + detail), TransientCurlError(rc)};
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

Transport::Transport(Options options)
    : options_(std::move(options)), pool_(std::make_unique<curl::HandlePool>(kMaxIdleHandles)) {
  // A failed set-up shows in every request instead: no handle can be made.
  (void)curl::GlobalInit();
  scheme_host_ = (options_.use_ssl ? "https://" : "http://") + options_.endpoint;
}

Transport::~Transport() = default;

std::string Transport::Url(const Request& request) const {
  std::string path = "/";
  if (!request.bucket.empty()) {
    path += request.bucket;
    if (!request.key.empty()) path += "/" + request.key;
  }
  std::string url = scheme_host_ + UriEncode(path, false);
  char sep = '?';
  for (const auto& [name, value] : request.query) {
    url.push_back(sep);
    sep = '&';
    url += UriEncode(name, true);
    if (!value.empty()) url.append("=").append(UriEncode(value, true));
  }
  return url;
}

namespace {

// The digest of the source body's bytes under md.
errors::Result<std::string> SourceDigest(const Request& request, const EVP_MD* md) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return errors::Error::New(std::string(EVP_MD_get0_name(md)) + " unavailable");
  }
  std::vector<char> buf(static_cast<size_t>(
      std::min<int64_t>(kHashChunk, std::max<int64_t>(request.source_length, 1))));
  int64_t done = 0;
  while (done < request.source_length) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(buf.size()), request.source_length - done));
    auto got =
        request.source->ReadAt(request.source_offset + done, std::span<char>(buf.data(), want));
    if (!got.ok()) return got.error();
    if (*got == 0) {
      return errors::Error::New(
          "upload source ended after " + std::to_string(request.source_offset + done) + " of " +
          std::to_string(request.source_offset + request.source_length) + " bytes");
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), *got);
    done += static_cast<int64_t>(*got);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

errors::Result<Transport::BodyDigest> Transport::Digest(const Request& request) const {
  if (request.source == nullptr) {
    if (request.body.empty()) return BodyDigest{std::string(kEmptyPayloadHash), {}};
    return BodyDigest{Sha256Hex(request.body), {}};
  }
  if (options_.use_ssl) return BodyDigest{std::string(kUnsignedPayload), {}};
  if (options_.content_md5) {
    auto md5 = SourceDigest(request, EVP_md5());
    if (!md5.ok()) return md5.error();
    return BodyDigest{std::string(kUnsignedPayload), Base64(*md5)};
  }
  auto sha = SourceDigest(request, EVP_sha256());
  if (!sha.ok()) return sha.error();
  return BodyDigest{text::HexEncode(*sha), {}};
}

Attempt Transport::Perform(const Request& request, std::string_view payload_hash,
                           Response& response, BodySink* sink, const std::atomic<bool>* cancel) {
  response = Response{};
  std::string url = Url(request);
  curl::HeaderList headers;
  AddSignedHeaders(headers, request, payload_hash, options_);
  if (!headers.ok())
    return Attempt{errors::Error::New(request.method + " " + url + ": out of memory"), false};

  Exchange ex;
  ex.request = &request;
  ex.response = &response;
  ex.sink = sink;
  ex.cancel = cancel;

  char errbuf[CURL_ERROR_SIZE] = {0};
  // Ends (and goes back to the pool) before ex, errbuf and headers, which the handle points at.
  curl::HandlePool::Lease handle = pool_->Acquire();
  if (!handle)
    return Attempt{
        errors::Error::New(request.method + " " + url + ": cannot make a libcurl handle"), false};
  CURL* h = handle.get();
  SetConnectionOptions(h, url, request, options_, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  SetCallbacks(h, ex, options_.stall_timeout);
  SetMethod(h, request, ex);

  CURLcode rc = curl_easy_perform(h);
  // A 2xx answer without body bytes (an empty object) still tells the sink about itself.
  if (rc == CURLE_OK && sink != nullptr && ex.Success() && !ex.sink_told) {
    if (!ex.TellSink()) rc = CURLE_WRITE_ERROR;
  }
  if (rc == CURLE_OK) return Attempt{};
  return FailedAttempt(rc, ex, request.method + " " + url + ": ", errbuf, options_.stall_timeout);
}

bool Transport::RetryableAnswer(int status, std::string_view code) {
  if (status == 500 || status == 502 || status == 503 || status == 504) return true;
  return code == "SlowDown" || code == "InternalError" || code == "RequestTimeout" ||
         code == "ServiceUnavailable";
}

errors::Error Transport::ErrorFromAnswer(const Request& request, const Response& response) {
  std::string code;
  std::string message;
  std::string request_id = response.Header("x-amz-request-id");
  if (xml::RootName(response.body) == "Error") {
    code = xml::ElementText(response.body, "Code").value_or("");
    message = xml::ElementText(response.body, "Message").value_or("");
    if (request_id.empty()) request_id = xml::ElementText(response.body, "RequestId").value_or("");
  }
  if (code.empty()) {
    // Answers without body (HEAD) get the code S3 would have sent.
    switch (response.status) {
      case 404: code = request.key.empty() ? "NoSuchBucket" : "NoSuchKey"; break;
      case 403: code = "AccessDenied"; break;
      case 412: code = "PreconditionFailed"; break;
      case 416: code = "InvalidRange"; break;
      case 503: code = "ServiceUnavailable"; break;
      default: break;
    }
  }
  return MakeResponseError(response.status, code, message, request_id);
}

std::chrono::milliseconds Retrier::Pause(const RetryPolicy& policy, int attempt) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int64_t cap = policy.max_delay.count();
  int64_t limit = policy.base_delay.count();
  for (int i = 1; i < attempt && limit < cap; ++i) limit *= 2;
  limit = std::min(limit, cap);
  if (limit <= 0) return std::chrono::milliseconds(0);
  // Full jitter: clients that failed together come back spread over the whole interval.
  std::uniform_int_distribution<int64_t> pause(0, limit);
  return std::chrono::milliseconds(pause(rng));
}

std::optional<std::chrono::milliseconds> Retrier::Next() {
  ++attempts_;
  auto now = Clock::now();
  if (!first_failure_) first_failure_ = now;
  if (policy_.max_attempts > 0 && attempts_ >= policy_.max_attempts) return std::nullopt;
  auto pause = Pause(policy_, attempts_);
  if (now + pause - *first_failure_ >= policy_.budget) return std::nullopt;
  return pause;
}

errors::Error Transport::Execute(const Request& request, Response& response,
                                 const std::stop_token& stop) {
  auto digest = Digest(request);
  if (!digest.ok()) return errors::Wrap(digest.error(), request.method + " " + Url(request));
  // The Content-MD5 header is signed with the others, so nobody on the way can change it either.
  std::optional<Request> withMd5;
  if (!digest->content_md5.empty()) {
    withMd5.emplace(request);
    withMd5->headers.emplace_back("content-md5", digest->content_md5);
  }
  const Request& sent = withMd5 ? *withMd5 : request;
  Retrier retrier(options_.retry);
  errors::Error last;
  for (;;) {
    Attempt a = Perform(sent, digest->payload_hash, response);
    bool retry = false;
    if (!a.error.ok()) {
      last = a.error;
      retry = a.transient;
    } else if (response.status >= 200 && response.status < 300) {
      return errors::Error();
    } else {
      last = ErrorFromAnswer(request, response);
      auto r = AsErrorResponse(last);
      retry = RetryableAnswer(response.status, r ? r->code : "");
    }
    std::optional<std::chrono::milliseconds> pause;
    if (retry) pause = retrier.Next();
    if (!pause) {
      int attempts = retry ? retrier.attempts() : retrier.attempts() + 1;
      if (!a.error.ok() && attempts > 1) {
        return errors::Error::WithCause(
            last.text() + " (after " + std::to_string(attempts) + " attempts)", last);
      }
      return last;
    }
    if (!clocks::OrReal(options_.clock).SleepFor(stop, *pause)) return last;
  }
}

}  // namespace s3::internal
