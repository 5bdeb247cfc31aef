// One transfer's state and libcurl's callbacks for it (private to the S3 client's transport).
//
// The answer: OnHeader parses the status line and the headers into the Response (names in lower
// case; a new status line, after 100 Continue say, starts over). OnWrite gives a 2xx body to
// the sink when there is one (telling it the headers first), and otherwise collects the body up
// to kMaxCollectedBody. The request's body: OnRead and OnSeek serve it from the request's source
// or its bytes (an aws-chunked body rewinds only to its start). The stall watch: OnProgress aborts
// the transfer when cancel turns true, or when no byte moved (headers and body, both ways) for
// stall_timeout; time spent in our own sink or source counts as movement. FailedAttempt turns what
// the callbacks recorded into the Attempt of a transfer that did not complete.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/libs/curl/callbacks.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/s3/internal/chunked_body.h"
#include "platform/libs/s3/transport.h"

namespace rc::s3::internal {

struct Exchange final : curl::Callbacks {
  const Request* request = nullptr;
  Response* response = nullptr;
  BodySink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  bool headers_done = false;
  bool sink_told = false;
  bool sink_refused = false;
  // Upload body; a source body goes through chunked when it is set (aws-chunked).
  ChunkedBody* chunked = nullptr;
  int64_t sent = 0;
  errors::Error source_error;
  // Stall watch: bytes seen (headers and body, both ways) and when the count last changed.
  std::chrono::milliseconds stall_timeout{0};
  int64_t header_bytes = 0;
  int64_t moved = -1;
  std::chrono::steady_clock::time_point last_move;
  bool stalled = false;

  bool Success() const { return response->status >= 200 && response->status < 300; }

  // Tells the sink the answer's headers; false (and sink_refused) when it refuses them.
  bool TellSink();

  size_t OnHeader(const char* data, size_t len) override;
  size_t OnWrite(const char* data, size_t len) override;
  // The body comes from the request's source, or from its bytes.
  size_t OnRead(char* buf, size_t capacity) override;
  int OnSeek(curl_off_t offset, int origin) override;
  // Called by libcurl about once a second even while nothing moves.
  int OnProgress(curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) override;

  size_t ReadSource(char* buf, size_t capacity);
  size_t ReadBytes(char* buf, size_t capacity);
};

// The error of a transfer that did not complete; prefix is "<METHOD> <url>: ". Transient for the
// stall and for libcurl's failures of the network; not for a callback that threw, a source that
// failed, a sink that refused, or a cancel.
Attempt FailedAttempt(CURLcode rc, const Exchange& ex, const std::string& prefix,
                      const char* errbuf, std::chrono::milliseconds stall_timeout);

}  // namespace rc::s3::internal
