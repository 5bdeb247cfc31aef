// Texts as they go into the string fields of the remote services' requests.
//
// Protobuf runtimes that check UTF-8 when parsing (most servers do) refuse a request whose string
// field holds anything else, and the report it carried is lost. Texts built here come from
// outside too: storage error messages, file-system errors, ffmpeg's words, object keys. So every
// string sent is made valid UTF-8 (invalid bytes become U+FFFD) and bounded, cut between
// characters: a task's error text at kMaxErrorTextBytes, every other field at kMaxFieldBytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace clients {

inline constexpr size_t kMaxErrorTextBytes = 4096;
inline constexpr size_t kMaxFieldBytes = 65536;

// A task's error text for RecordConvertTaskUpdateStatus.
std::string WireErrorText(std::string_view text);

// Any other string field.
std::string WireText(std::string_view text);

}  // namespace clients
