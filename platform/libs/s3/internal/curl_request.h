// Building one request on a libcurl handle (private to the S3 client's transport): the signed
// headers, the connection's options, the callbacks and the method with its body.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/libs/curl/header_list.h"
#include "platform/libs/s3/internal/exchange.h"
#include "platform/libs/s3/s3.h"
#include "platform/libs/s3/sigv4.h"
#include "platform/libs/s3/transport.h"

namespace rc::s3::internal {

// The signed headers (SigV4, sigv4.h): host exactly as sent, the date of this attempt, the
// payload hash, for an aws-chunked body (payload_hash kStreamingPayload with a source)
// x-amz-decoded-content-length, the request's own; then the ones that turn
// off libcurl's defaults (Expect, Accept). A failure to allocate shows in headers.ok(). Returns
// the signature, the seed of an aws-chunked body's chunk signatures.
Signature AddSignedHeaders(curl::HeaderList& headers, const Request& request,
                           std::string_view payload_hash, const Options& options);

// Whether request's body goes aws-chunked under payload_hash.
bool ChunkedUpload(const Request& request, std::string_view payload_hash);

// Where and how to connect: plain HTTP/1.1 to the URL as given, no proxy, no redirect, the
// time limits (the connect timeout, capped by the request's own limit) and the TLS settings.
// libcurl's error text goes to errbuf (CURL_ERROR_SIZE bytes).
void SetConnectionOptions(CURL* h, const std::string& url, const Request& request,
                          const Options& options, char* errbuf);

// The answer's headers and body go to ex; the stall watch runs from the start: connecting has
// its own limit, and a connection that is up but silent must not hold the request longer than
// the stall limit.
void SetCallbacks(CURL* h, Exchange& ex, std::chrono::milliseconds stall_timeout);

// The method, and the body (from the request's source, framed by ex.chunked when set, or its
// bytes) for PUT and POST.
void SetMethod(CURL* h, const Request& request, Exchange& ex);

}  // namespace rc::s3::internal
