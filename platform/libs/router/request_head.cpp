/*
 * Turns the bytes of a request head into an httplib::Request or a refusal status, and turns
 * responses into bytes. ParseRequestHead checks the request line, then the header lines in order,
 * and gives up at the first violation; body framing and keep-alive are decided once all headers
 * are known. RequestLineRefusal reuses that parser, so an early refusal agrees with the later full
 * parse. The functions keep no state between calls.
 */
#include "platform/libs/router/request_head.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "platform/libs/text/ascii.h"
#include "platform/libs/text/hex.h"

namespace rc::router {
namespace {

constexpr std::string_view kCRLF = "\r\n";

// Takes unsigned char because std::isalnum is undefined for the negative values a plain char can
// hold.
bool IsTokenChar(unsigned char ch) {
  if (std::isalnum(ch)) return true;
  switch (ch) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// The comparison is case-sensitive, so "get" is not a known method.
bool IsKnownMethod(std::string_view m) {
  static constexpr std::array<std::string_view, 10> kMethods = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end();
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list holds the token (case-insensitive).
bool ListHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    // Without a comma npos makes substr take the whole rest, so the last element is compared
    // before the loop ends.
    size_t comma = list.find(',');
    if (text::EqualsIgnoreAsciiCase(TrimOWS(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Splits before decoding, so an encoded "&" or "=" stays inside its key or value. "a=b=c&d&=2"
// gives a="b=c" and d="", and drops the last pair because its key is empty.
void ParseQuery(std::string_view query, httplib::Params& params) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!key.empty()) params.emplace(DecodeURL(key, true), DecodeURL(value, true));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocol";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 418: return "I'm a teapot";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Internal Server Error";
  }
}

ParsedHead Refuse(int status) {
  ParsedHead p;
  p.refusal = status;
  return p;
}

}  // namespace

std::size_t FindHeadEnd(std::string_view buf, std::size_t from) {
  // from is how much was searched before. Stepping back three bytes catches a terminator split
  // between two reads: with 20 bytes ending in "\r\n\r" and then "\n" arriving, the search
  // restarts at 17 and returns 21.
  from = from > 3 ? from - 3 : 0;
  size_t at = buf.find("\r\n\r\n", from);
  return at == std::string_view::npos ? std::string_view::npos : at + 4;
}

std::string DecodeURL(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    // Needs two more characters after the "%"; a cut-off or non-hex escape such as "%4" or "%zz"
    // is copied literally.
    if (ch == '%' && i + 2 < text.size()) {
      int hi = text::HexDigitValue(text[i + 1]);
      int lo = text::HexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the digits just used, so text is decoded only once: "%2541" becomes "%41", not
        // "A".
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && ch == '+' ? ' ' : ch);
  }
  return out;
}

// Returns 0 both when the line is still incomplete and when nothing is wrong with it.
int RequestLineRefusal(std::string_view partial_head) {
  size_t eol = partial_head.find(kCRLF);
  if (eol == std::string_view::npos) return 0;
  std::string line(partial_head.substr(0, eol));
  // Makes a complete head without headers, so a refusal can only come from the request line.
  line.append("\r\n\r\n");
  return ParseRequestHead(line).refusal;
}

ParsedHead ParseRequestHead(std::string_view head) {
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return Refuse(400);
  head.remove_suffix(2);  // every line, the last header line included, now ends in CRLF

  // Always found: even a bare "\r\n\r\n" still holds one CRLF here, and its empty line fails the
  // check for two spaces.
  size_t eol = head.find(kCRLF);
  std::string_view line = head.substr(0, eol);
  head.remove_prefix(eol + 2);

  // Request line: method SP target SP version, nothing else.
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // A doubled space counts as a third one: "GET  / HTTP/1.1" is refused.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Refuse(400);
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsKnownMethod(method) || target.empty()) return Refuse(400);
  // Refuses control characters, including a lone CR or LF; bytes from 0x80 up pass.
  for (unsigned char ch : target) {
    if (ch < 0x21 || ch == 0x7f) return Refuse(400);
  }
  if (target.size() > kMaxTargetBytes) return Refuse(414);
  // A well-formed but unsupported version such as "HTTP/2.0" gets 505; "HTTP/2" does not have the
  // eight-character form and gets 400.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    bool http = version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
                std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.' &&
                std::isdigit(static_cast<unsigned char>(version[7]));
    return Refuse(http ? 505 : 400);
  }

  ParsedHead p;
  httplib::Request& r = p.request;
  r.method = std::string(method);
  r.target = std::string(target);
  r.version = std::string(version);
  // Splits at the "?" before decoding, so "%3F" stays in the path. "+" means a blank only in the
  // query: "/a+b?c=d+e" gives path "/a+b" and c="d e".
  size_t q = target.find('?');
  r.path = DecodeURL(target.substr(0, q), false);
  if (q != std::string_view::npos) ParseQuery(target.substr(q + 1), r.params);

  int content_lengths = 0;
  bool chunked_or_other_coding = false;
  bool body_length = false;
  while (!head.empty()) {
    eol = head.find(kCRLF);
    line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    if (line.size() > kMaxHeaderLineBytes) return Refuse(400);
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return Refuse(400);
    std::string_view name = line.substr(0, colon);
    for (unsigned char ch : name) {
      if (!IsTokenChar(ch)) return Refuse(400);  // also folded lines and blanks before ':'
    }
    std::string_view value = TrimOWS(line.substr(colon + 1));
    // Lines are split at CRLF only, so a lone LF or CR would otherwise end up inside a stored
    // value.
    for (unsigned char ch : value) {
      if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return Refuse(400);
    }
    if (text::EqualsIgnoreAsciiCase(name, "Content-Length")) {
      ++content_lengths;
      // Digits only, so "+5" and "5, 5" are refused. Eighteen digits always fit a signed 64-bit
      // integer.
      if (value.empty() || value.size() > 18 ||
          !std::all_of(value.begin(), value.end(),
                       [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return Refuse(400);
      }
      // Any nonzero digit means a body follows; "0" and "000" announce none.
      body_length = value.find_first_not_of('0') != std::string_view::npos;
    } else if (text::EqualsIgnoreAsciiCase(name, "Transfer-Encoding")) {
      // Counts whatever the coding's name is; the value is not examined here.
      chunked_or_other_coding = true;
    }
    r.headers.emplace(std::string(name), std::string(value));
  }
  // Tested after the loop because the headers may come in either order. Two lengths, even equal
  // ones, or a length beside a transfer coding leave the body's end ambiguous.
  if (content_lengths > 1 || (content_lengths == 1 && chunked_or_other_coding)) {
    return Refuse(400);
  }
  p.has_body = body_length || chunked_or_other_coding;

  // Repeated Connection lines are one list (RFC 9110, 5.3): "close" on any of them counts.
  bool keep_alive = false, close = false;
  // httplib's header map ignores case in names, so "connection" is found too.
  auto [first, last] = r.headers.equal_range("Connection");
  for (auto it = first; it != last; ++it) {
    keep_alive = keep_alive || ListHas(it->second, "keep-alive");
    close = close || ListHas(it->second, "close");
  }
  // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay open, and
  // "close" wins when both tokens appear.
  p.close = close || (r.version == "HTTP/1.0" && !keep_alive);
  return p;
}

std::string SerializeResponse(const std::string& method, const httplib::Response& response,
                              bool close, long keep_alive_seconds, std::size_t keep_alive_max) {
  // Covers a handler that set no status, which httplib leaves at -1: it is sent as 200.
  const int status = response.status >= 100 && response.status <= 999 ? response.status : 200;
  httplib::Headers headers = response.headers;
  // The map allows repeated names, so a handler's own copy of these would be sent beside the ones
  // added below.
  headers.erase("Content-Length");
  headers.erase("Connection");
  headers.erase("Keep-Alive");
  headers.erase("Accept-Ranges");
  // HTTP gives these statuses no body, so a body the handler set is dropped and no length is sent.
  const bool bodiless = status < 200 || status == 204 || status == 304;
  if (!bodiless) {
    if (!response.body.empty() && headers.find("Content-Type") == headers.end()) {
      headers.emplace("Content-Type", "text/plain");
    }
    // Also sent for HEAD, whose body is left out at the end: a 120-byte body still announces 120.
    headers.emplace("Content-Length", std::to_string(response.body.size()));
  }
  if (close) {
    headers.emplace("Connection", "close");
  } else {
    // Both numbers are written as passed in; max is not counted down here.
    headers.emplace("Keep-Alive",
                    fmt::format("timeout={}, max={}", keep_alive_seconds, keep_alive_max));
  }

  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, ReasonPhrase(status));
  for (const auto& [name, value] : headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("\r\n");
  if (!bodiless && method != "HEAD") out.append(response.body);
  return out;
}

// Needs no parsed request, as the head may have been unreadable. It announces the close because
// the start of a following request could not be relied on.
std::string RefusalResponse(int status) {
  return fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", status,
                     ReasonPhrase(status));
}

}  // namespace rc::router
