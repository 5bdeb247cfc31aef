// Fuzz target of the HTTP request-head parser. The input's first two bytes choose the sizes of
// the pieces in which the rest arrives, as a client's segments reach the event loop.
//  - Fed in pieces, resuming the scan where the last one stopped, the head ends where it ends in
//    the whole, and a refusal decided early from the request line is the one the whole head gets.
//  - An accepted head has no request-smuggling shape: CRLF line ends only (no bare CR or LF), no
//    repeated Content-Length, no Content-Length beside Transfer-Encoding, a Content-Length of
//    digits only, a token method from the known set, HTTP/1.0 or HTTP/1.1; and it announces a
//    body exactly when it has a non-zero length or a transfer coding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/libs/router/request_head.h"

namespace {

using rc::fuzz::EqualsIgnoreCase;

// Header lines of an accepted head, read with nothing but CRLF splitting.
struct RawHeaders {
  int content_lengths = 0;
  int transfer_encodings = 0;
  std::string content_length;
};

RawHeaders ReadRawHeaders(std::string_view head) {
  RawHeaders raw;
  head.remove_suffix(4);  // the blank line
  size_t eol = head.find("\r\n");
  head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    const size_t colon = line.find(':');
    FUZZ_CHECK(colon != std::string_view::npos);
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    const size_t first = value.find_first_not_of(" \t");
    value = first == std::string_view::npos
                ? std::string_view()
                : value.substr(first, value.find_last_not_of(" \t") - first + 1);
    if (EqualsIgnoreCase(name, "Content-Length")) {
      ++raw.content_lengths;
      raw.content_length = std::string(value);
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      ++raw.transfer_encodings;
    }
  }
  return raw;
}

void CheckAccepted(std::string_view head, const rc::router::ParsedHead& p) {
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') FUZZ_CHECK(i + 1 < head.size() && head[i + 1] == '\n');
    if (head[i] == '\n') FUZZ_CHECK(i > 0 && head[i - 1] == '\r');
  }
  const RawHeaders raw = ReadRawHeaders(head);
  FUZZ_CHECK(raw.content_lengths <= 1);
  FUZZ_CHECK(raw.content_lengths == 0 || raw.transfer_encodings == 0);
  bool nonzero_length = false;
  if (raw.content_lengths == 1) {
    FUZZ_CHECK(!raw.content_length.empty());
    for (char c : raw.content_length) {
      FUZZ_CHECK(c >= '0' && c <= '9');
      nonzero_length |= c != '0';
    }
  }
  FUZZ_CHECK(p.has_body == (nonzero_length || raw.transfer_encodings > 0));

  const httplib::Request& r = p.request;
  FUZZ_CHECK(r.version == "HTTP/1.1" || r.version == "HTTP/1.0");
  static constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  bool known = false;
  for (std::string_view m : kMethods) known |= r.method == m;
  FUZZ_CHECK(known);
  FUZZ_CHECK(!r.target.empty() && r.target.size() <= rc::router::kMaxTargetBytes);
  for (unsigned char c : r.target) FUZZ_CHECK(c > 0x20 && c != 0x7f);
  FUZZ_CHECK(head.starts_with(r.method + " " + r.target + " " + r.version + "\r\n"));
  for (const auto& [name, value] : r.headers) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find_first_of(" \t\r\n:") == std::string::npos);
    FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t steps[2] = {1u + data[0] % 61u, 1u + data[1] % 61u};
  const std::string_view whole = rc::fuzz::AsText(data + 2, size - 2);
  const size_t whole_end = rc::router::FindHeadEnd(whole);

  // As the event loop reads: scan from where the last piece's scan stopped, and check the request
  // line once it is complete.
  std::string buf;
  size_t scanned = 0;
  size_t end = std::string::npos;
  int early = 0;
  bool line_checked = false;
  for (size_t at = 0, i = 0; at < whole.size() && end == std::string::npos; ++i) {
    const size_t n = std::min(steps[i % 2], whole.size() - at);
    buf.append(whole.substr(at, n));
    at += n;
    end = rc::router::FindHeadEnd(buf, scanned);
    if (end != std::string::npos) break;
    scanned = buf.size();
    if (!line_checked && buf.find("\r\n") != std::string::npos) {
      line_checked = true;
      early = rc::router::RequestLineRefusal(buf);
      FUZZ_CHECK(early == 0 || early == 400 || early == 414 || early == 505);
    }
  }
  FUZZ_CHECK(end == whole_end);
  if (whole_end == std::string_view::npos) return 0;

  const std::string_view head = whole.substr(0, whole_end);
  const rc::router::ParsedHead parsed = rc::router::ParseRequestHead(head);
  if (early != 0) FUZZ_CHECK(parsed.refusal == early);
  // The same head as an owned string (the event loop's buffer) reads the same.
  FUZZ_CHECK(rc::router::ParseRequestHead(std::string(head)).refusal == parsed.refusal);
  if (parsed.refusal == 0) {
    CheckAccepted(head, parsed);
  } else {
    FUZZ_CHECK(parsed.refusal == 400 || parsed.refusal == 414 || parsed.refusal == 505);
  }
  return 0;
}
