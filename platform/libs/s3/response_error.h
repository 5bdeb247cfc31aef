// Errors of the S3 client.
//
// Every failure of a client operation is an errors::Error whose text reads well on its own in a
// task's error report. When the storage answered with an error (an HTTP status of 300 or more),
// the error also carries that answer's HTTP status, error code, message and request id as its
// payload (an ErrorResponse), found through any wrapping with AsErrorResponse() and IsNotFound().
// The storage's Message is often empty (for example on Ceph's RADOS Gateway); the text then falls
// back to a standard description.
//
// Texts of storage answers:
//   "<Code>: <Message>"                      e.g. "NoSuchKey: The specified key does not exist."
//   "<Code>: <standard description>"         when Message is empty and the code is a known one
//   "<Code>: HTTP <status> <reason>"         when Message is empty and the code is unknown
//   "HTTP <status> <reason>"                 when the answer has no code (HEAD has no body)
// A HEAD answer without a body gets the code S3 would have sent: 404 is NoSuchKey for an object
// and NoSuchBucket for a bucket, 403 is AccessDenied.
// Texts of other failures name the request, e.g.
//   "GET http://127.0.0.1:9/b/k: Couldn't connect to server (after 4 attempts)".
// Texts coming from the storage are cleaned of control characters and capped in length.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/libs/errors/errors.h"

namespace rc::s3 {

// The storage's error answer as errors carry it.
struct ErrorResponse {
  int http_status = 0;
  std::string code;        // e.g. "NoSuchKey"; empty when the answer named none
  std::string message;     // the answer's Message, cleaned; often empty
  std::string request_id;  // the storage's id of the request (for its logs); empty when unknown
};

// The storage answer carried by err (through any wrapping); nullopt when err is not a storage
// answer (network failure, time-out, local read error, bad argument) or is the empty error.
std::optional<ErrorResponse> AsErrorResponse(const errors::Error& err);

// True when err carries a storage answer with HTTP status 404: a missing key and a missing
// bucket alike.
bool IsNotFound(const errors::Error& err);

// Makes the error of a storage answer with the text rules above. message and request_id may be
// empty; the request id never shows in the text. A code or request id that is not a short token
// of letters, digits, '.', '_' and '-' is dropped. Used by the client; public so that fakes of the
// client can produce the same errors.
errors::Error MakeResponseError(int http_status, std::string_view code, std::string_view message,
                                std::string_view request_id = {});

}  // namespace rc::s3
