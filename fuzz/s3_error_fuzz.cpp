// Fuzz target of the error made from a storage's error answer. Input: a status byte, a flags
// byte, then the x-amz-request-id header value up to the first NUL and the body after it.
//  - The error's text is valid UTF-8 whenever the answer was (it goes into task reports over
//    gRPC, whose strings must be UTF-8), holds no control character, and is bounded whatever the
//    body's size.
//  - The payload keeps the status, and its code and request id are short tokens or empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/libs/s3/response_error.h"
#include "platform/libs/s3/transport.h"

namespace {

bool Token(std::string_view s, size_t max) {
  if (s.size() > max) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  rc::s3::internal::Request request;
  request.method = (data[1] & 1) != 0 ? "HEAD" : "GET";
  request.bucket = "bucket";
  if ((data[1] & 2) != 0) request.key = "key";
  rc::s3::internal::Response response;
  response.status = 300 + data[0] % 300;
  const std::string_view rest = rc::fuzz::AsText(data + 2, size - 2);
  const size_t nul = rest.find('\0');
  if (nul != std::string_view::npos) {
    response.headers.emplace_back("x-amz-request-id", std::string(rest.substr(0, nul)));
    response.body = std::string(rest.substr(nul + 1));
  } else {
    response.body = std::string(rest);
  }

  const rc::errors::Error err = rc::s3::internal::Transport::ErrorFromAnswer(request, response);
  FUZZ_CHECK(!err.ok());
  const std::string& text = err.text();
  FUZZ_CHECK(!text.empty());
  if (rc::fuzz::ValidUtf8(rest)) FUZZ_CHECK(rc::fuzz::ValidUtf8(text));
  FUZZ_CHECK(!rc::fuzz::HasAsciiControl(text));
  // Code (64), ": ", message (512 and "...") or a standard description.
  FUZZ_CHECK(text.size() <= 1024);

  const auto answer = rc::s3::AsErrorResponse(err);
  FUZZ_CHECK(answer.has_value());
  FUZZ_CHECK(answer->http_status == response.status);
  FUZZ_CHECK(rc::s3::IsNotFound(err) == (response.status == 404));
  FUZZ_CHECK(Token(answer->code, 64));
  FUZZ_CHECK(Token(answer->request_id, 128));
  FUZZ_CHECK(!rc::fuzz::HasAsciiControl(answer->message));
  if (!answer->code.empty()) FUZZ_CHECK(text.starts_with(answer->code + ": "));
  return 0;
}
