// Fuzz target of the env-file parser: any input either parses into assignments that an
// environment can hold, within the size caps, or fails with a message, and CR LF line ends read
// exactly like LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/libs/envfile/envfile.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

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
  auto got = envfile::Parse(text);
  if (got.ok()) {
    size_t total = 0;
    for (const auto& a : *got) {
      total += a.value.size();
      Check(a.value.size() <= envfile::kMaxValueBytes);
      Check(!a.name.empty());
      Check(a.name.find_first_of(std::string_view("=\n\0", 3)) == std::string::npos);
      Check(a.value.find('\0') == std::string::npos);
    }
    Check(total <= envfile::kMaxTotalBytes);
  } else {
    Check(!got.error().text().empty());
  }
  // A file without CRs reads the same with every LF turned into CR LF.
  if (text.find('\r') == std::string_view::npos) {
    auto crlf = envfile::Parse(ToCRLF(text));
    Check(crlf.ok() == got.ok());
    if (got.ok()) {
      Check(*crlf == *got);
    } else {
      Check(crlf.error().text() == got.error().text());
    }
  }
  return 0;
}
