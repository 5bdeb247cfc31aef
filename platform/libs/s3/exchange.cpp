/*
 * Serves libcurl's callbacks during one HTTP transfer. The answer flows into the Response or the
 * caller's sink, and the request body flows out of the chunked reader, an upload source or a
 * string. A callback can stop libcurl only through its return value, so the reason is kept in
 * fields such as source_error, sink_refused and stalled. FailedAttempt turns these, or failing
 * them the curl code, into an error and a verdict on whether a repeat may help. The data callbacks
 * and OnProgress share last_move, which keeps time spent in the caller's code from counting as a
 * stall.
 */
#include "platform/libs/s3/internal/exchange.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <span>
#include <string>

#include "platform/libs/text/ascii.h"

namespace rc::s3::internal {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Failures that a repeat may get past. A certificate that fails verification has a curl code of
// its own and falls to the default, so it is not repeated, unlike a broken handshake
// (CURLE_SSL_CONNECT_ERROR).
bool TransientCurlError(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
  }
}

}  // namespace

bool Exchange::TellSink() {
  // Set before the call, so a sink that refuses the headers still counts as told.
  sink_told = true;
  if (!sink->OnHeaders(*response)) {
    sink_refused = true;
    return false;
  }
  return true;
}

size_t Exchange::OnHeader(const char* data, size_t len) {
  header_bytes += static_cast<int64_t>(len);
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (after 100 Continue, say): start over.
    response->headers.clear();
    headers_done = false;
    size_t sp = line.find(' ');
    response->status = 0;  // a status line without a number is no answer
    if (sp != std::string_view::npos) {
      // In "HTTP/1.1 200 OK" the space is at index 8 and the next three characters give 200;
      // from_chars leaves the 0 in place if they are no number.
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), response->status);
    }
    return len;
  }
  std::string_view t = Trim(line);
  if (t.empty()) {
    // The blank line after a 100 Continue closes only the interim answer, so headers_done waits
    // for a final status.
    if (response->status >= 200) headers_done = true;
    return len;
  }
  size_t colon = t.find(':');
  if (colon != std::string_view::npos) {
    response->headers.emplace_back(text::AsciiToLower(Trim(t.substr(0, colon))),
                                   std::string(Trim(t.substr(colon + 1))));
  }
  return len;
}

size_t Exchange::OnWrite(const char* data, size_t len) {
  // An unsuccessful answer bypasses the sink and is collected below, so its text ends up in the
  // response.
  if (sink != nullptr && Success()) {
    if (!sink_told && !TellSink()) return 0;
    // Returning 0 for a non-empty block makes libcurl end the transfer.
    if (!sink->OnData(data, len)) {
      sink_refused = true;
      return 0;
    }
    // Time spent waiting for our own reader is no stall of the storage.
    last_move = std::chrono::steady_clock::now();
    return len;
  }
  std::string& body = response->body;
  // Bytes beyond the cap are dropped but still reported as taken, so a long body does not fail the
  // transfer.
  if (body.size() < kMaxCollectedBody)
    body.append(data, std::min(len, kMaxCollectedBody - body.size()));
  return len;
}

size_t Exchange::OnRead(char* buf, size_t capacity) {
  if (chunked != nullptr) {
    auto got = chunked->Read(std::span<char>(buf, capacity));
    if (!got.ok()) {
      source_error = got.error();
      return CURL_READFUNC_ABORT;
    }
    // Time spent reading and hashing our own source is no stall of the storage.
    last_move = std::chrono::steady_clock::now();
    return *got;
  }
  return request->source != nullptr ? ReadSource(buf, capacity) : ReadBytes(buf, capacity);
}

int Exchange::OnSeek(curl_off_t offset, int origin) {
  if (chunked != nullptr) {
    // The chunk signatures chain from the start: a resend starts there.
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    chunked->Rewind();
    return CURL_SEEKFUNC_OK;
  }
  const int64_t length = request->source != nullptr ? request->source_length
                                                    : static_cast<int64_t>(request->body.size());
  // An offset equal to the length is valid: the next read returns 0, the end of the body.
  if (origin != SEEK_SET || offset < 0 || offset > length) return CURL_SEEKFUNC_FAIL;
  sent = offset;
  return CURL_SEEKFUNC_OK;
}

int Exchange::OnProgress(curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  if (cancel != nullptr && cancel->load()) return 1;
  // Header bytes count as movement too, so an answer still sending its headers is not stalled.
  int64_t now_moved = static_cast<int64_t>(dlnow) + static_cast<int64_t>(ulnow) + header_bytes;
  auto now = std::chrono::steady_clock::now();
  if (now_moved != moved) {
    moved = now_moved;
    last_move = now;
    return 0;
  }
  if (now - last_move >= stall_timeout) {
    stalled = true;
    return 1;
  }
  return 0;
}

size_t Exchange::ReadSource(char* buf, size_t capacity) {
  const Request& req = *request;
  int64_t remaining = req.source_length - sent;
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(capacity)));
  if (want == 0) return 0;
  auto got = req.source->ReadAt(req.source_offset + sent, std::span<char>(buf, want));
  if (!got.ok()) {
    source_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  // Returning 0 here would tell libcurl the body is complete while bytes are still owed. With
  // source_offset 100, source_length 50 and sent 20, the error says "ended after 120 of 150
  // bytes".
  if (*got == 0) {
    source_error = errors::Error::New(
        "upload source ended after " + std::to_string(req.source_offset + sent) + " of " +
        std::to_string(req.source_offset + req.source_length) + " bytes");
    return CURL_READFUNC_ABORT;
  }
  sent += static_cast<int64_t>(*got);
  // Time spent reading our own source is no stall of the storage.
  last_move = std::chrono::steady_clock::now();
  return *got;
}

size_t Exchange::ReadBytes(char* buf, size_t capacity) {
  const std::string& body = request->body;
  // The subtraction is unsigned and relies on sent staying within the body, which OnSeek's range
  // check and this minimum ensure.
  size_t want = std::min(capacity, body.size() - static_cast<size_t>(sent));
  std::copy_n(body.data() + sent, want, buf);
  sent += static_cast<int64_t>(want);
  return want;
}

// The error of a transfer that did not complete; prefix is "<METHOD> <url>: ".
Attempt FailedAttempt(CURLcode rc, const Exchange& ex, const std::string& prefix,
                      const char* errbuf, std::chrono::milliseconds stall_timeout) {
  // A callback that threw (out of memory, say) was stopped at libcurl's boundary.
  if (ex.caught())
    return Attempt{errors::Wrap(ex.CaughtError(), prefix.substr(0, prefix.size() - 2)), false};
  // Recorded reasons go before rc, which says only that a callback stopped the transfer. The
  // substr drops the prefix's final ": ", which Wrap supplies itself.
  if (!ex.source_error.ok())
    return Attempt{errors::Wrap(ex.source_error, prefix.substr(0, prefix.size() - 2)), false};
  if (ex.sink_refused)
    return Attempt{errors::Error::New(prefix + "transfer stopped by the reader"), false};
  if (rc == CURLE_ABORTED_BY_CALLBACK && ex.cancel != nullptr && ex.cancel->load()) {
    return Attempt{errors::Error::New(prefix + "cancelled"), false};
  }
  // Unlike a cancellation, a stall is marked transient, so the request may be repeated.
  if (rc == CURLE_ABORTED_BY_CALLBACK && ex.stalled) {
    return Attempt{errors::Error::New(prefix + "transfer stalled: no byte moved for " +
                                      std::to_string(stall_timeout.count()) + " ms"),
                   true};
  }
  std::string detail =
      errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return Attempt{errors::Error::New(prefix + detail), TransientCurlError(rc)};
}

}  // namespace rc::s3::internal
