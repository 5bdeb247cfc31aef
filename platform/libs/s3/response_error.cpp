#include "platform/libs/s3/response_error.h"

#include <deque>
#include <mutex>
#include <utility>

namespace s3 {
namespace {

// Error codes are recognised by identity: each (status, code) pair gets one fixed error value,
// made on first use, that every error of such an answer carries as its cause. Codes come from the
// server, so only well-formed codes are kept and the table is bounded.
constexpr size_t kMaxKinds = 512;
constexpr size_t kMaxCodeLength = 64;
constexpr size_t kMaxMessageLength = 512;

struct Kind {
  ErrorResponse response;
  errors::Error id;
};

std::mutex& KindsMutex() {
  static std::mutex mu;
  return mu;
}
std::deque<Kind>& Kinds() {
  static std::deque<Kind> kinds;
  return kinds;
}

bool WellFormedCode(std::string_view code) {
  if (code.empty() || code.size() > kMaxCodeLength) return false;
  for (char c : code) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

errors::Error KindFor(int status, std::string code) {
  std::lock_guard lock(KindsMutex());
  auto& kinds = Kinds();
  for (const Kind& k : kinds) {
    if (k.response.http_status == status && k.response.code == code) return k.id;
  }
  if (kinds.size() >= kMaxKinds && !code.empty()) {
    code.clear();
    for (const Kind& k : kinds) {
      if (k.response.http_status == status && k.response.code.empty()) return k.id;
    }
  }
  errors::Error id = errors::Error::New("s3 answer " + std::to_string(status) + " " + code);
  kinds.push_back(Kind{ErrorResponse{status, std::move(code), ""}, id});
  return id;
}

// Texts from the server end up in logs and task reports: no control characters, bounded length.
std::string Clean(std::string_view text, size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max));
  for (char c : text) {
    if (out.size() >= max) {
      out.append("...");
      break;
    }
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  size_t end = out.find_last_not_of(' ');
  out.erase(end == std::string::npos ? 0 : end + 1);
  size_t begin = out.find_first_not_of(' ');
  out.erase(0, begin == std::string::npos ? out.size() : begin);
  return out;
}

std::string_view StandardDescription(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"AccessDenied", "Access Denied"},
      {"AuthorizationHeaderMalformed", "The authorization header is malformed."},
      {"BadDigest", "The Content-MD5 you specified did not match what we received."},
      {"BucketAlreadyExists", "The requested bucket name is not available."},
      {"BucketAlreadyOwnedByYou", "Your previous request to create the named bucket succeeded and you already own it."},
      {"BucketNotEmpty", "The bucket you tried to delete is not empty."},
      {"EntityTooLarge", "Your proposed upload exceeds the maximum allowed object size."},
      {"EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size."},
      {"InternalError", "We encountered an internal error. Please try again."},
      {"InvalidAccessKeyId", "The access key ID you provided does not exist in our records."},
      {"InvalidArgument", "Invalid Argument"},
      {"InvalidBucketName", "The specified bucket is not valid."},
      {"InvalidDigest", "The Content-MD5 you specified is not valid."},
      {"InvalidPart", "One or more of the specified parts could not be found."},
      {"InvalidPartOrder", "The list of parts was not in ascending order."},
      {"InvalidRange", "The requested range cannot be satisfied."},
      {"InvalidRequest", "Invalid Request"},
      {"MalformedXML", "The XML you provided was not well-formed or did not validate against our published schema."},
      {"MethodNotAllowed", "The specified method is not allowed against this resource."},
      {"MissingContentLength", "You must provide the Content-Length HTTP header."},
      {"NoSuchBucket", "The specified bucket does not exist."},
      {"NoSuchKey", "The specified key does not exist."},
      {"NoSuchUpload", "The specified multipart upload does not exist."},
      {"NotImplemented", "A header you provided implies functionality that is not implemented."},
      {"PreconditionFailed", "At least one of the preconditions you specified did not hold."},
      {"QuotaExceeded", "The quota of the account or bucket is exceeded."},
      {"RequestTimeTooSkewed", "The difference between the request time and the server's time is too large."},
      {"RequestTimeout", "Your socket connection to the server was not read from or written to within the timeout period."},
      {"ServiceUnavailable", "The service is unable to handle the request."},
      {"SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided. Check your key and signing method."},
      {"SlowDown", "Please reduce your request rate."},
      {"XAmzContentSHA256Mismatch", "The provided 'x-amz-content-sha256' header does not match what was computed."},
  };
  for (const auto& [c, d] : kTable) {
    if (c == code) return d;
  }
  return {};
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

std::string StatusText(int status) {
  std::string text = "HTTP " + std::to_string(status);
  std::string_view reason = ReasonPhrase(status);
  if (!reason.empty()) text.append(" ").append(reason);
  return text;
}

}  // namespace

errors::Error MakeResponseError(int http_status, std::string_view code, std::string_view message) {
  std::string clean_code = WellFormedCode(code) ? std::string(code) : std::string();
  std::string clean_message = Clean(message, kMaxMessageLength);
  std::string text;
  if (clean_code.empty()) {
    text = StatusText(http_status);
    if (!clean_message.empty()) text.append(": ").append(clean_message);
  } else if (!clean_message.empty()) {
    text = clean_code + ": " + clean_message;
  } else if (std::string_view d = StandardDescription(clean_code); !d.empty()) {
    text = clean_code + ": " + std::string(d);
  } else {
    text = clean_code + ": " + StatusText(http_status);
  }
  // The chain: the text, then a node holding the message, then the fixed value of the kind.
  errors::Error message_node = errors::Error::WithCause(std::move(clean_message), KindFor(http_status, std::move(clean_code)));
  return errors::Error::WithCause(std::move(text), std::move(message_node));
}

std::optional<ErrorResponse> AsErrorResponse(const errors::Error& err) {
  errors::Error previous;
  for (errors::Error e = err; e; previous = e, e = e.cause()) {
    std::lock_guard lock(KindsMutex());
    for (const Kind& k : Kinds()) {
      if (e == k.id) {
        ErrorResponse r = k.response;
        if (previous) r.message = previous.text();
        return r;
      }
    }
  }
  return std::nullopt;
}

bool IsNotFound(const errors::Error& err) {
  auto r = AsErrorResponse(err);
  return r && r->http_status == 404;
}

}  // namespace s3
