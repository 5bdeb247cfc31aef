// Consul's duration notation (Go's time.ParseDuration): "5s", "1m30s", "500ms", "1.5h".
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace rc::standin {

// Null for text that is not a duration; "" and "0" are zero.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace rc::standin
