/*
 * Turns the parts of a storage's error answer into an errors::Error and reads them back from one.
 * MakeResponseError filters the code and the request id through WellFormedToken, runs the message
 * through Clean, and builds the text from what is left, falling back to StandardDescription or
 * StatusText where a part is empty. The same filtered parts travel as the payload, which
 * AsErrorResponse finds again and IsNotFound tests. Calls share no mutable state: the one static
 * is a constant table.
 */
#include "platform/libs/s3/response_error.h"

#include <algorithm>
#include <utility>

#include "platform/libs/text/utf8.h"

namespace rc::s3 {
namespace {

// Codes and request ids come from the server: only well-formed ones are kept, and every text is
// bounded, so a hostile answer can't bloat an error.
constexpr size_t kMaxCodeLength = 64;
// Counted in bytes, not characters. The "..." of a cut message comes on top, so a cleaned message
// can reach 515 bytes.
constexpr size_t kMaxMessageLength = 512;
constexpr size_t kMaxRequestIdLength = 128;

// Accepts or rejects a token as a whole, without shortening or repairing it, so a kept code or id
// is exactly what the server sent. An empty token fails too, which leaves the field empty just as
// a malformed one does.
bool WellFormedToken(std::string_view token, size_t max) {
  if (token.empty() || token.size() > max) return false;
  for (char c : token) {
    // Spelled-out ASCII ranges don't depend on the locale, and bytes above 0x7f fall outside them
    // whether char is signed or not.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Texts from the server end up in logs and task reports: no control characters, bounded length.
std::string Clean(std::string_view text, size_t max) {
  // Invalid bytes become U+FFFD and the cut falls between characters: the text may reach a peer
  // that refuses anything but UTF-8. One pass decodes, repairs, blanks controls and cuts.
  std::string out;
  // The 3 leaves room for the "...". Taking the minimum keeps a huge text from reserving its own
  // size; replacements that make the text longer merely let the string grow.
  out.reserve(std::min(text.size(), max) + 3);
  for (std::string_view rest = text; !rest.empty();) {
    const text::Rune rune = text::DecodeRune(rest);
    // An undecodable byte has size 0, yet one byte must still be consumed or the loop would not
    // end. Each such byte gets its own U+FFFD: "\xff\xfe" becomes two of them.
    const size_t taken = std::max<size_t>(rune.size, 1);
    std::string_view piece = rest.substr(0, rune.size);
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
    if (rune.size == 0) piece = kReplacement;
    // Tested before anything of the character is appended, so it goes in whole or not at all. With
    // "a" and 255 two-byte characters out holds 511 bytes; the next one would make 513, over 512,
    // so the text is cut there.
    if (out.size() + piece.size() > max) {
      out.append("...");
      break;
    }
    for (char c : piece) {
      // Where char is signed, the bytes of a multi-byte character are negative and would pass for
      // control characters below 0x20 without this cast.
      unsigned char u = static_cast<unsigned char>(c);
      out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
    }
    rest.remove_prefix(taken);
  }
  // Blanks are trimmed after controls have turned into them, so a message of nothing but line
  // breaks ends up empty and MakeResponseError uses its fallback text.
  size_t end = out.find_last_not_of(' ');
  out.erase(end == std::string::npos ? 0 : end + 1);
  size_t begin = out.find_first_not_of(' ');
  out.erase(0, begin == std::string::npos ? out.size() : begin);
  return out;
}

// Exact, case-sensitive lookup. The views point to string literals, so they stay valid for the
// whole run; an unknown code gives an empty view, which the caller takes as a cue to show the
// status.
std::string_view StandardDescription(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"AccessDenied", "Access Denied"},
      {"AuthorizationHeaderMalformed", "The authorization header is malformed."},
      {"BadDigest", "The Content-MD5 you specified did not match what we received."},
      {"BucketAlreadyExists", "The requested bucket name is not available."},
      {"BucketAlreadyOwnedByYou",
       "Your previous request to create the named bucket succeeded and you already own it."},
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
      {"MalformedXML",
       "The XML you provided was not well-formed or did not validate against our published "
       "schema."},
      {"MethodNotAllowed", "The specified method is not allowed against this resource."},
      {"MissingContentLength", "You must provide the Content-Length HTTP header."},
      {"NoSuchBucket", "The specified bucket does not exist."},
      {"NoSuchKey", "The specified key does not exist."},
      {"NoSuchUpload", "The specified multipart upload does not exist."},
      {"NotImplemented", "A header you provided implies functionality that is not implemented."},
      {"PreconditionFailed", "At least one of the preconditions you specified did not hold."},
      {"QuotaExceeded", "The quota of the account or bucket is exceeded."},
      {"RequestTimeTooSkewed",
       "The difference between the request time and the server's time is too large."},
      {"RequestTimeout",
       "Your socket connection to the server was not read from or written to within the timeout "
       "period."},
      {"ServiceUnavailable", "The service is unable to handle the request."},
      {"SignatureDoesNotMatch",
       "The request signature we calculated does not match the signature you provided. Check your "
       "key and signing method."},
      {"SlowDown", "Please reduce your request rate."},
      {"XAmzContentSHA256Mismatch",
       "The provided 'x-amz-content-sha256' header does not match what was computed."},
  };
  for (const auto& [c, d] : kTable) {
    if (c == code) return d;
  }
  return {};
}

// An empty result for other statuses is expected: StatusText then prints the number alone, such as
// "HTTP 599".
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

errors::Error MakeResponseError(int http_status, std::string_view code, std::string_view message,
                                std::string_view request_id) {
  ErrorResponse r;
  r.http_status = http_status;
  if (WellFormedToken(code, kMaxCodeLength)) r.code = std::string(code);
  r.message = Clean(message, kMaxMessageLength);
  if (WellFormedToken(request_id, kMaxRequestIdLength)) r.request_id = std::string(request_id);
  std::string text;
  // From here on the text is built from the filtered fields of r, not from the arguments. A
  // malformed code counts as none: "bad code with blanks" with status 400 and message "m" gives
  // "HTTP 400 Bad Request: m".
  if (r.code.empty()) {
    text = StatusText(http_status);
    if (!r.message.empty()) text.append(": ").append(r.message);
  } else if (!r.message.empty()) {
    text = r.code + ": " + r.message;
  } else if (std::string_view d = StandardDescription(r.code); !d.empty()) {
    text = r.code + ": " + std::string(d);
  } else {
    text = r.code + ": " + StatusText(http_status);
  }
  // r may be moved only now, because the text above was read from its fields.
  return errors::WithPayload(errors::Error::New(std::move(text)), std::move(r));
}

// Returns a copy, so the result stays usable after err is gone.
std::optional<ErrorResponse> AsErrorResponse(const errors::Error& err) {
  auto r = errors::FindPayload<ErrorResponse>(err);
  if (!r) return std::nullopt;
  return *r;
}

// Decided by the status alone, whatever the code says. An error without a payload gives false,
// even if its text mentions a missing key.
bool IsNotFound(const errors::Error& err) {
  auto r = AsErrorResponse(err);
  return r && r->http_status == 404;
}

}  // namespace rc::s3
