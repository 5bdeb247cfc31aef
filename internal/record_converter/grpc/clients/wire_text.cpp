#include "internal/record_converter/grpc/clients/wire_text.h"

#include "platform/libs/text/utf8.h"

namespace rc::clients {

std::string WireErrorText(std::string_view text) {
  return text::ValidUtf8(text, kMaxErrorTextBytes);
}

std::string WireText(std::string_view text) { return text::ValidUtf8(text); }

}  // namespace rc::clients
