/*
 * Turns a storage answer into an error, with code and message from its XML body or else a code
 * derived from the status, and tells which answers merit another try.
 */
#include <string>

#include "platform/libs/s3/response_error.h"
#include "platform/libs/s3/transport.h"
#include "platform/libs/s3/xml.h"

namespace rc::s3::internal {

// The match is case-sensitive and the first duplicate wins; a missing header reads the same as an
// empty one.
std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

// Either the status or the code suffices: a 400 with RequestTimeout is retryable, a 501 without a
// code is not.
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
      // Without a key the request addressed the bucket itself, so that is what is missing.
      case 404: code = request.key.empty() ? "NoSuchBucket" : "NoSuchKey"; break;
      case 403: code = "AccessDenied"; break;
      case 412: code = "PreconditionFailed"; break;
      case 416: code = "InvalidRange"; break;
      case 503: code = "ServiceUnavailable"; break;
      // The code stays empty, as for a 500 without an XML error body.
      default: break;
    }
  }
  return MakeResponseError(response.status, code, message, request_id);
}

}  // namespace rc::s3::internal
