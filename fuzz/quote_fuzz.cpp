// Fuzz target of text quoting, which puts outside texts (object keys, task ids, storage messages)
// into messages and logs.
//  - The quoted text is valid UTF-8 on one line: no C0, DEL or C1 control, no line or paragraph
//    separator, nothing that Quote itself calls unprintable.
//  - It reads back: undoing its escapes, Go-style, gives the input byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/libs/text/quote.h"

namespace {

// Reads n hex digits at s[i..]; -1 when they are not there.
long Hex(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < n; ++k) {
    const int d = rc::fuzz::HexValue(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The bytes a quoted text stands for; aborts on anything a Go-style quoted text cannot hold.
std::string Unquote(std::string_view q) {
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    if (q[i] == '"') FUZZ_CHECK(false);  // an unescaped quote would end the text early
    if (q[i] != '\\') {
      char32_t cp = 0;
      const size_t n = rc::fuzz::Utf8Sequence(q.substr(i), cp);
      FUZZ_CHECK(n > 0);
      out.append(q.substr(i, n));
      i += n;
      continue;
    }
    FUZZ_CHECK(i + 1 < q.size());
    const char e = q[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        const long v = Hex(q, i, 2);
        FUZZ_CHECK(v >= 0);
        out.push_back(static_cast<char>(v));
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        const size_t n = e == 'u' ? 4 : 8;
        const long v = Hex(q, i, n);
        FUZZ_CHECK(v >= 0x80 && v <= 0x10ffff && !(v >= 0xd800 && v <= 0xdfff));
        FUZZ_CHECK(!rc::text::IsPrint(static_cast<char32_t>(v)));
        rc::fuzz::AppendUtf8(out, static_cast<char32_t>(v));
        i += n;
        break;
      }
      default: FUZZ_CHECK(false);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = rc::fuzz::AsText(data, size);
  const std::string q = rc::text::Quote(s);
  FUZZ_CHECK(rc::fuzz::ValidUtf8(q));
  FUZZ_CHECK(!rc::fuzz::HasAsciiControl(q));
  for (std::string_view rest = q; !rest.empty();) {
    char32_t cp = 0;
    const size_t n = rc::fuzz::Utf8Sequence(rest, cp);
    FUZZ_CHECK(!(cp >= 0x80 && cp <= 0x9f) && cp != 0x2028 && cp != 0x2029 && cp != 0x85);
    FUZZ_CHECK(rc::text::IsPrint(cp));
    rest.remove_prefix(n);
  }
  FUZZ_CHECK(Unquote(q) == s);
  FUZZ_CHECK(rc::text::TrimQuotes(q) == std::string_view(q).substr(1, q.size() - 2));
  return 0;
}
