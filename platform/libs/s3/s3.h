// A small client for S3-compatible object storage, on libcurl and OpenSSL.
//
// Requests are path-style (http[s]://endpoint/bucket/key), signed with AWS Signature Version 4
// under static credentials and a fixed region (no region lookup), sent over HTTP/1.1 with
// environment proxies ignored, on connections kept open and reused between requests. With
// insecure_skip_verify the server's TLS certificate is not checked.
//
// Streaming, memory: object bodies move between the socket and the caller in bounded buffers,
// never whole: a reader holds at most 256 KiB of an object ahead of the caller, an upload a
// small read buffer per part in flight. Memory does not grow with object size.
//
// GetObject design: the transfer runs on a thread of its own (a blocking libcurl transfer that
// writes into a bounded buffer and waits while the buffer is full), and ObjectReader::Read takes
// bytes out of that buffer. This keeps the caller's side a plain pull-style reader that any
// copy loop can drain, with back-pressure on the socket and no busy polling. GetObject returns
// once the storage has answered (so a missing object shows there, before any byte is read).
//
// Retries: a request that fails transiently (name lookup failure, connection refused or reset,
// connect time-out, a stalled transfer, HTTP 500, 502, 503, 504, or the codes SlowDown,
// InternalError, RequestTimeout, ServiceUnavailable) is repeated inside the same call with
// exponential backoff and jitter, up to RetryPolicy::max_attempts requests (the reachability
// probe excepted: it is one request). Upload parts are repeated each
// on its own. A read stream whose connection breaks after the caller has taken bytes from it is
// resumed where it stopped with a ranged request that must match the first answer's ETag; if the
// object changed in between (or resuming fails max_attempts times), Read returns the error: the
// bytes already handed out cannot be taken back.
//
// Uploads: objects up to Options::part_size go up in one PUT; larger ones as a multipart upload
// with up to Options::parallel_parts parts in flight at once. A failed multipart upload is
// aborted, so no object and no stored parts are left behind. Over plain HTTP every request body
// is signed by its SHA-256 (read once to hash, once to send); over HTTPS bodies are sent as
// UNSIGNED-PAYLOAD, TLS protecting them.
//
// Thread safety: a Client is safe for concurrent use by any number of threads. An ObjectReader
// may outlive the Client that opened it.
// Errors: see response_error.h; no operation throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/libs/errors/errors.h"
#include "platform/libs/s3/object.h"
#include "platform/libs/s3/response_error.h"

namespace s3 {

struct RetryPolicy {
  int max_attempts = 4;                        // requests per call, the first included; >= 1
  std::chrono::milliseconds base_delay{100};   // backoff before the 2nd request, then doubled
  std::chrono::milliseconds max_delay{3000};   // cap of one backoff
};

struct Options {
  std::string endpoint;    // host or host:port, no scheme, no path (e.g. "127.0.0.1:7480")
  std::string access_key;  // access key ID
  std::string secret_key;  // secret access key
  bool use_ssl = false;    // HTTPS when true, plain HTTP when false
  bool insecure_skip_verify = false;  // HTTPS without checking the server's certificate
  std::string region = "dc1";         // region of the signatures

  RetryPolicy retry;
  std::chrono::milliseconds connect_timeout{10000};
  // A transfer that moves no byte for this long fails (and is retried as transient).
  std::chrono::milliseconds stall_timeout{120000};
  // Objects larger than this go up in parts of this size (5 MiB to 5 GiB; raised when the
  // object would need more than 10000 parts).
  int64_t part_size = 16LL << 20;
  int parallel_parts = 4;  // parts in flight at once, >= 1
};

class Client {
 public:
  // Checks the options and prepares the client; sends nothing. Errors name the bad option,
  // e.g. "endpoint \"http://x\" must be host[:port] without a scheme".
  static errors::Result<std::shared_ptr<Client>> New(Options options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const;

  // True when the bucket exists, false when the storage answers 404 (NoSuchBucket); any other
  // answer or failure is an error (e.g. 403 AccessDenied, SignatureDoesNotMatch).
  errors::Result<bool> BucketExists(std::string_view bucket);

  // Opens object key for reading. Returns once the storage answered: a missing object or bucket
  // is an error carrying HTTP 404 (IsNotFound), before the caller reads anything.
  errors::Result<std::unique_ptr<ObjectReader>> GetObject(std::string_view bucket,
                                                          std::string_view key);

  // The object's information (HEAD), without its bytes.
  errors::Result<ObjectInfo> StatObject(std::string_view bucket, std::string_view key);

  // Stores exactly size bytes of source, from offset 0, as object key (no content type,
  // metadata or other options: the storage's defaults). A source that ends before size bytes is
  // an error and stores nothing; bytes beyond size are not read.
  errors::Result<UploadInfo> PutObject(std::string_view bucket, std::string_view key,
                                       const UploadSource& source, int64_t size);

  // Removes object key. Removing an absent object is no error (S3 semantics).
  errors::Error RemoveObject(std::string_view bucket, std::string_view key);

  // Creates the bucket (in the client's region); an existing bucket of the same owner is no
  // error. Removes an empty bucket. For tests, tools and the demo set-up.
  errors::Error MakeBucket(std::string_view bucket);
  errors::Error RemoveBucket(std::string_view bucket);

  // Reachability probe: asks for the location of a bucket with a random name beginning with
  // "probe-health-", one request limited to timeout. The storage is reachable when it answered
  // with success or with the code NoSuchBucket or AccessDenied; a network failure, a time-out
  // or any other answer means unreachable. Returns the empty error when reachable, otherwise
  // why not. A probe that starts while another probe of this client is running waits for that
  // one and shares its result.
  errors::Error Probe(std::chrono::milliseconds timeout = std::chrono::seconds(3));

  class Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace s3
