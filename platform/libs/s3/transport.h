// The HTTP side of the S3 client (internal): signed requests over pooled libcurl handles, with
// the retry rules of s3.h. Not part of the client's public contract.
//
// Its sources: transport.cpp (Perform, one request; Execute, a call with its repeats),
// body_digest.cpp (Digest), answer_error.cpp (Response::Header, ErrorFromAnswer,
// RetryableAnswer); the request's set-up on a libcurl handle in internal/curl_request.h, the
// transfer's callbacks in internal/exchange.h, and the repetition rules in retrier.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/libs/errors/errors.h"
#include "platform/libs/s3/object.h"
#include "platform/libs/s3/s3.h"

namespace rc::curl {
class HandlePool;
}  // namespace rc::curl

namespace rc::s3::internal {

struct Request {
  std::string method;                                        // GET, HEAD, PUT, POST, DELETE
  std::string bucket;                                        // empty for the service itself
  std::string key;                                           // empty for a bucket request
  std::vector<std::pair<std::string, std::string>> query;    // not encoded
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers, all signed
  // The body: either bytes held here, or length bytes of source from offset.
  std::string body;
  const UploadSource* source = nullptr;
  int64_t source_offset = 0;
  int64_t source_length = 0;
  std::chrono::milliseconds timeout{0};  // limit of one whole request; 0 = none
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;  // the body when no sink took it, capped at kMaxCollectedBody
  // Value of the named header (lower-case name), "" when absent.
  std::string Header(std::string_view name) const;
};

inline constexpr size_t kMaxCollectedBody = 1 << 20;

// Receives the body of a 2xx answer as it arrives (on the transferring thread).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final answer's headers are complete. Returning false aborts the transfer.
  virtual bool OnHeaders(const Response& response) = 0;
  // Returning false aborts the transfer.
  virtual bool OnData(const char* data, size_t n) = 0;
};

struct Attempt {
  errors::Error error;     // a failure without answer; empty when an answer arrived
  bool transient = false;  // for such failures: whether repeating may help
};

class Transport {
 public:
  explicit Transport(Options options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const Options& options() const { return options_; }

  // Sends one request and receives the answer into response (any status). With payload_hash
  // kStreamingPayload a source body goes aws-chunked (internal/chunked_body.h), each attempt
  // signed afresh. A 2xx body goes to sink when one is given. cancel, when given, aborts the
  // transfer once it turns true. A request that moves no byte for options().stall_timeout fails as
  // transient.
  Attempt Perform(const Request& request, std::string_view payload_hash, Response& response,
                  BodySink* sink = nullptr, const std::atomic<bool>* cancel = nullptr);

  // Perform with the retry rules; a final non-2xx answer becomes its error (ErrorFromAnswer).
  // The body's payload hash is computed once, before the first request. The pauses between
  // requests are waited on options().clock; stop ends a pause early, and the call with the last
  // failure's error.
  errors::Error Execute(const Request& request, Response& response,
                        const std::stop_token& stop = {});

  // The payload hash for request's body under the options: SHA-256 for bytes held in the
  // request; for a source body UNSIGNED-PAYLOAD over HTTPS, else by options().upload_check its
  // SHA-256, UNSIGNED-PAYLOAD with the Content-MD5 header's value (base64), or kStreamingPayload
  // (the body is framed and signed as it is sent: nothing is read here). content_md5 is empty
  // when no such header is sent.
  struct BodyDigest {
    std::string payload_hash;
    std::string content_md5;
  };
  errors::Result<BodyDigest> Digest(const Request& request) const;

  // The error of a non-2xx answer (or of an <Error> body in a 2xx answer).
  static errors::Error ErrorFromAnswer(const Request& request, const Response& response);
  // Whether an answer (or the error made of it) is worth repeating.
  static bool RetryableAnswer(int status, std::string_view code);

  std::string Url(const Request& request) const;

 private:
  Options options_;
  std::string scheme_host_;  // e.g. "http://127.0.0.1:7480"
  // Idle handles, shared by the threads that use this transport.
  std::unique_ptr<curl::HandlePool> pool_;
};

}  // namespace rc::s3::internal
