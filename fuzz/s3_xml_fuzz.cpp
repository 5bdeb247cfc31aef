// Fuzz target of the S3 XML reader, with the input as an answer's body.
//  - Decoding never grows a text (no entity expands), and valid UTF-8 stays valid UTF-8 (numeric
//    entities of surrogates or beyond U+10FFFF never become bytes).
//  - Any text escaped for a request body reads back as itself.
//  - A root name holds only XML name characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/libs/s3/xml.h"

namespace {

bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc = rc::fuzz::AsText(data, size);
  const bool valid = rc::fuzz::ValidUtf8(doc);
  // The elements the client reads from answers.
  for (std::string_view name : {"Code", "Message", "RequestId", "UploadId", "ETag", "Key"}) {
    const auto text = rc::s3::xml::ElementText(doc, name);
    if (!text) continue;
    FUZZ_CHECK(text->size() <= doc.size());
    if (valid) FUZZ_CHECK(rc::fuzz::ValidUtf8(*text));
  }
  for (char c : rc::s3::xml::RootName(doc)) FUZZ_CHECK(NameChar(c));

  const std::string escaped = rc::s3::xml::Escape(doc);
  FUZZ_CHECK(escaped.find_first_of("<>\"'") == std::string::npos);
  const auto back = rc::s3::xml::ElementText("<Key>" + escaped + "</Key>", "Key");
  FUZZ_CHECK(back.has_value() && *back == doc);
  return 0;
}
