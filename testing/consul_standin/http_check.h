// One run of an agent's HTTP check, judged as Consul does: 2xx passing, 429 warning, anything
// else (or no answer) critical.
#pragma once

#include <chrono>
#include <string>
#include <utility>

namespace rc::standin {

// GETs url within timeout; returns the status and the check's output (Consul's wording, at most
// 4 KiB of the body).
std::pair<std::string, std::string> HttpCheck(const std::string& url,
                                              std::chrono::milliseconds timeout, bool skip_verify);

}  // namespace rc::standin
