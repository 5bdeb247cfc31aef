// A small client for S3-compatible object storage, on libcurl and OpenSSL.
//
// Requests are path-style (http[s]://endpoint/bucket/key), signed with AWS Signature Version 4
// under static credentials and a fixed region (no region lookup), sent over HTTP/1.1 with
// environment proxies ignored, on connections kept open and reused between requests. With
// insecure_skip_verify the server's TLS certificate is not checked; with ca_file it is checked
// against the authorities of that bundle instead of the system's store.
//
// Streaming, memory: object bodies move between the socket and the caller in bounded buffers,
// never whole: a reader holds at most 256 KiB of an object ahead of the caller (with
// Options::download_streams above 1, at most that many stretches of Options::range_size), an
// upload a small read buffer per part in flight. Memory does not grow with object size.
//
// GetObject design: the transfer runs on a thread of its own (a blocking libcurl transfer that
// writes into a bounded buffer and waits while the buffer is full), and ObjectReader::Read takes
// bytes out of that buffer. This keeps the caller's side a plain pull-style reader that any
// copy loop can drain, with back-pressure on the socket and no busy polling. GetObject returns
// once the storage has answered (so a missing object shows there, before any byte is read).
//
// Retries (inside one call; the caller's own repetitions come on top): a request that fails
// transiently is repeated. Transient: no answer because the name lookup, the connection or the
// TLS handshake failed, the connection was refused or reset, the connect time-out (connect_timeout)
// passed, or the transfer stalled (no byte moved in either direction for stall_timeout; a slow
// transfer that keeps moving is never cut); or the answer HTTP 500, 502, 503 or 504, or one of
// the codes SlowDown, InternalError, RequestTimeout, ServiceUnavailable. Every other answer
// (400, 403, 404, ...) is final at once, and so is a failure to read the request's body from its
// source: such a request can't be replayed. The pause before repetition n (n >= 1) is drawn
// uniformly from [0, min(max_delay, base_delay * 2^(n-1))] ("full jitter", as the standard retry
// modes of the AWS SDKs), and a repetition starts only while the call's first failure lies less
// than RetryPolicy::budget back, so a storage that restarts within about budget is ridden out
// and one that stays silent fails the call after about stall_timeout + budget. With
// RetryPolicy::max_attempts non-zero, a call also sends at most that many requests. The
// reachability probe and BucketExists are one request each, never repeated. Upload parts are
// repeated each on its own. A read stream whose connection breaks after the caller has taken bytes
// from it is resumed where it stopped with a ranged request that must match the first answer's ETag
// (a transfer that moved bytes starts the budget afresh); if the object changed in between, or
// resuming fails within the budget, Read returns the error: the bytes already handed out cannot be
// taken back.
//
// Uploads: objects up to Options::multipart_threshold (by default Options::part_size) go up in one
// PUT; larger ones as a multipart upload with up to Options::parallel_parts parts of
// Options::part_size in flight at once. A failed multipart upload stores
// no object, and its parts are removed: the call returns its error at once and hands the abort
// to a background thread of the client, which repeats it with full-jitter pauses (limit doubled
// from base_delay up to 6 x max_delay: the abort has minutes, not seconds) until the storage
// confirms it (2xx, or 404 such as NoSuchUpload), for abort_retry_for, or until StopAborts, which
// names those never confirmed. Over plain HTTP every body from an upload source carries a check
// the storage verifies before it stores anything (Options::upload_check): signed by its SHA-256
// (read once to hash, once to send); UNSIGNED-PAYLOAD under a signed Content-MD5 header (read
// once to hash, once to send), which the storage checks against the MD5 it computes for the
// entity tag anyway; or aws-chunked (STREAMING-AWS4-HMAC-SHA256-PAYLOAD with
// x-amz-decoded-content-length, no Content-Encoding, which RGW would store), each chunk of
// 256 KiB signed by its SHA-256 as it is sent (read once). The stored object is the same bytes
// and metadata under each. Empty bodies and those held in memory (the multipart completion) are
// signed by their SHA-256. Over HTTPS bodies are sent as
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
#include <vector>

#include "platform/libs/clock/clock.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/s3/object.h"
#include "platform/libs/s3/response_error.h"

namespace rc::s3 {

struct RetryPolicy {
  // Requests per call, the first included; 0 = as many as the budget allows.
  int max_attempts = 0;
  std::chrono::milliseconds base_delay{200};  // limit of the first pause, then doubled
  std::chrono::milliseconds max_delay{5000};  // cap of the limit of one pause
  // No repetition starts later than this after the call's first failure.
  std::chrono::milliseconds budget{30000};
};

// A multipart upload whose abort the storage has not confirmed (its parts may still be stored).
struct PendingAbort {
  std::string bucket;
  std::string key;
  std::string upload_id;
};

// How the storage checks the body of an upload over plain HTTP (see above).
enum class UploadCheck {
  kSha256,         // signed by the body's SHA-256, hashed before it is sent
  kContentMd5,     // a signed Content-MD5, hashed before the body is sent
  kChunkedSha256,  // aws-chunked, each chunk signed by its SHA-256 as it is sent
};

struct Options {
  std::string endpoint;    // host or host:port, no scheme, no path (e.g. "127.0.0.1:7480")
  std::string access_key;  // access key ID
  std::string secret_key;  // secret access key
  bool use_ssl = false;    // HTTPS when true, plain HTTP when false
  bool insecure_skip_verify = false;  // HTTPS without checking the server's certificate
  // PEM bundle of the certificate authorities trusted over HTTPS instead of the system's store;
  // empty = the system's store. Must be readable when the client is made.
  std::string ca_file;
  std::string region = "dc1";  // region of the signatures

  RetryPolicy retry;
  std::chrono::milliseconds connect_timeout{10000};
  // A request that moves no byte in either direction for this long fails (transient).
  std::chrono::milliseconds stall_timeout{30000};
  // How long the abort of a failed multipart upload is repeated before it is given up.
  std::chrono::milliseconds abort_retry_for{std::chrono::minutes(30)};
  // Objects larger than this go up in parts of this size (5 MiB to 5 GiB; raised when the
  // object would need more than 10000 parts).
  int64_t part_size = 16LL << 20;
  int parallel_parts = 4;  // parts in flight at once, >= 1
  // Objects up to this size go up in one PUT (one request the storage stores as one object, but
  // repeated whole when it fails); 0: part_size. At most 5 GiB, a single PUT's limit.
  int64_t multipart_threshold = 0;
  // Downloads: with more than 1, an object is read in consecutive stretches of range_size bytes
  // (ranged GETs under If-Match of the first answer's entity tag), up to this many in flight on
  // connections of their own and each held whole until the reader reaches it: up to
  // download_streams x range_size bytes ahead of the reader. A stretch that breaks off resumes
  // where it stopped; an object replaced meanwhile (412), or an answer that is not the stretch
  // asked for, fails the read. A storage that ignores ranges sends the whole object on the first
  // request, which is read as it comes; an empty object (416 to the first range) is read whole.
  // 1: one GET for the whole object.
  int download_streams = 1;
  int64_t range_size = 4LL << 20;  // 1 MiB to 64 MiB
  // The check of bodies from an upload source over plain HTTP (see above). No effect over HTTPS.
  UploadCheck upload_check = UploadCheck::kSha256;
  // The pauses between repeated requests and of the background aborts are waited on it; null:
  // the steady clock.
  std::shared_ptr<clock::Clock> clock;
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

  // Ends the background aborts of failed multipart uploads (one in flight is cancelled) and
  // returns the uploads whose abort the storage never confirmed, given-up ones included. Aborts
  // of uploads that fail later are not tried in the background; the next call gives them their
  // last try and returns them. Destroying the client stops the aborts, dropping the list.
  // Each abort not confirmed by then gets one last attempt first, all of them within last_try
  // (the storage may just have come back); requests still running at its end are cancelled.
  std::vector<PendingAbort> StopAborts(std::chrono::milliseconds last_try = kLastAbortTry);
  static constexpr std::chrono::milliseconds kLastAbortTry{3000};

  class Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rc::s3
