// Texts as they go into the string fields of the remote services' requests.
//
// Protobuf runtimes that check UTF-8 when parsing (most servers do) refuse a request whose string
// field holds anything else, and the report it carried is lost. So every string sent is made valid
// UTF-8 (invalid bytes become U+FFFD). A task's error text, which this service composes from
// storage messages, file-system errors and ffmpeg's words, is also cut between characters at
// kMaxErrorTextBytes. Every other field is an identifier or a key that came from the platform
// (ids, object keys, key texts) and goes back exactly as it came, whatever its length: a cut id
// would report an outcome under another task's name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rc::clients {

inline constexpr size_t kMaxErrorTextBytes = 4096;

// A task's error text for RecordConvertTaskUpdateStatus.
std::string WireErrorText(std::string_view text);

// Any other string field: text itself when it is valid UTF-8, as it is when it came in a message.
std::string WireText(std::string_view text);

}  // namespace rc::clients
