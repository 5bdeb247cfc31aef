// Fuzz target of the env-file parser: any input either parses into assignments that an
// environment can hold, within the size caps, or fails with a message, and CR LF line ends read
// exactly like LF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/libs/envfile/envfile.h"

namespace {

std::string ToCRLF(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = rc::envfile::Parse(text);
  if (got.ok()) {
    size_t total = 0;
    for (const auto& a : *got) {
      total += a.value.size();
      FUZZ_CHECK(a.value.size() <= rc::envfile::kMaxValueBytes);
      FUZZ_CHECK(!a.name.empty());
      FUZZ_CHECK(a.name.find_first_of(std::string_view("=\n\0", 3)) == std::string::npos);
      FUZZ_CHECK(a.value.find('\0') == std::string::npos);
    }
    FUZZ_CHECK(total <= rc::envfile::kMaxTotalBytes);
  } else {
    FUZZ_CHECK(!got.error().text().empty());
  }
  // A file without CRs reads the same with every LF turned into CR LF.
  if (text.find('\r') == std::string_view::npos) {
    auto crlf = rc::envfile::Parse(ToCRLF(text));
    FUZZ_CHECK(crlf.ok() == got.ok());
    if (got.ok()) {
      FUZZ_CHECK(*crlf == *got);
    } else {
      FUZZ_CHECK(crlf.error().text() == got.error().text());
    }
  }
  return 0;
}
