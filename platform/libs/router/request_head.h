// Reading HTTP/1.x request heads and writing answers (internal to the router).
//
// cpp-httplib parses requests only inside its Server, behind members that are not part of its
// public interface, so the router reads request heads itself. The parser is deliberately strict
// (RFC 9112): CRLF line ends, single blanks in the request line, token header names, no line
// folding, no control characters; anything else is refused rather than guessed at. httplib's
// Request and Response stay as the plain data types handlers see.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace rc::router {

// Longest request target, and longest single header line, that is accepted.
inline constexpr std::size_t kMaxTargetBytes = 8192;
inline constexpr std::size_t kMaxHeaderLineBytes = 8192;

// Where the head in buf ends (the index just past its blank line), or npos while it is
// incomplete. The search starts at `from`, which lets a caller that appends bytes resume the scan
// instead of starting over; `from` is clamped so that a terminator split across appends is found.
std::size_t FindHeadEnd(std::string_view buf, std::size_t from = 0);

struct ParsedHead {
  // Non-zero: the head is refused with this status (400, 414, 505); nothing else is set.
  int refusal = 0;
  httplib::Request request;
  // The client wants the connection to end after this request (HTTP/1.0 without keep-alive,
  // "Connection: close").
  bool close = false;
  // The request announces a body (a non-zero Content-Length, or Transfer-Encoding). Bodies are
  // never read; the connection ends after the answer.
  bool has_body = false;
};

// Parses a complete head (request line, header lines, blank line). Refuses with 400 a repeated or
// invalid Content-Length and a Content-Length beside Transfer-Encoding: either would let the
// body's bytes be read as the next request.
ParsedHead ParseRequestHead(std::string_view head);

// For the start of a head that is still incomplete: the status that ParseRequestHead will refuse
// it with once its request line is complete and already wrong; 0 while it may still be good.
int RequestLineRefusal(std::string_view partial_head);

// Percent-decodes text (invalid escapes stay as they are); '+' becomes a blank when plus_is_space.
std::string DecodeURL(std::string_view text, bool plus_is_space);

// The answer's bytes: status line, headers, body. Adds Content-Length (none on 1xx, 204 and 304),
// Content-Type "text/plain" for an untyped body, and either "Connection: close" or the
// Keep-Alive header with the given timeout (seconds) and request count. No body for HEAD.
std::string SerializeResponse(const std::string& method, const httplib::Response& response,
                              bool close, long keep_alive_seconds, std::size_t keep_alive_max);

// The bytes of a refusal: the status with an empty body, and "Connection: close".
std::string RefusalResponse(int status);

}  // namespace rc::router
