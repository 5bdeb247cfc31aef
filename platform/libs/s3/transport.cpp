#include "platform/libs/s3/transport.h"

#include <curl/curl.h>

#include <optional>

#include "platform/libs/curl/global_init.h"
#include "platform/libs/curl/handle_pool.h"
#include "platform/libs/curl/header_list.h"
#include "platform/libs/s3/internal/chunked_body.h"
#include "platform/libs/s3/internal/curl_request.h"
#include "platform/libs/s3/internal/exchange.h"
#include "platform/libs/s3/response_error.h"
#include "platform/libs/s3/retrier.h"
#include "platform/libs/s3/sigv4.h"

namespace rc::s3::internal {
namespace {

constexpr size_t kMaxIdleHandles = 16;

}  // namespace

Transport::Transport(Options options)
    : options_(std::move(options)), pool_(std::make_unique<curl::HandlePool>(kMaxIdleHandles)) {
  // A failed set-up shows in every request instead: no handle can be made.
  (void)curl::GlobalInit();
  // Reads options_, not the parameter, which has been moved from by now.
  scheme_host_ = (options_.use_ssl ? "https://" : "http://") + options_.endpoint;
}

// Defined here because the header only declares HandlePool, and destroying the unique_ptr needs
// the whole type.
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
    // A parameter without a value is written without "=": "uploads" gives "?uploads".
    if (!value.empty()) url.append("=").append(UriEncode(value, true));
  }
  return url;
}

Attempt Transport::Perform(const Request& request, std::string_view payload_hash,
                           Response& response, BodySink* sink, const std::atomic<bool>* cancel) {
  response = Response{};
  std::string url = Url(request);
  curl::HeaderList headers;
  Signature seed = AddSignedHeaders(headers, request, payload_hash, options_);
  if (!headers.ok())
    return Attempt{errors::Error::New(request.method + " " + url + ": out of memory"), false};

  std::optional<ChunkedBody> chunked;
  if (ChunkedUpload(request, payload_hash)) {
    chunked.emplace(*request.source, request.source_offset, request.source_length, std::move(seed));
  }
  Exchange ex;
  ex.chunked = chunked ? &*chunked : nullptr;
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
    if (!clock::OrReal(options_.clock).SleepFor(stop, *pause)) return last;
  }
}

}  // namespace rc::s3::internal
