// The HTTP layer of the Consul client (internal to this library).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/libs/consulapi/client.h"
#include "platform/libs/errors/errors.h"

namespace rc::curl {
class HandlePool;
}  // namespace rc::curl

namespace rc::consulapi {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes everything except the unreserved characters of RFC 3986.
std::string Escape(std::string_view text);

class Transport {
 public:
  // Largest answer body accepted: an agent's answers here (its own description, the instances
  // of one service) take kilobytes, a catalogue of thousands of instances a few megabytes.
  static constexpr size_t kMaxAnswerBytes = 4u << 20;

  static errors::Result<std::shared_ptr<Transport>> New(const Config& config);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one request; path is already escaped, query values are escaped here. Returns the body
  // of a 200 answer, or an error in the forms described in client.h.
  errors::Result<std::string> Do(std::string_view method, const std::string& path,
                                 const QueryParams& query, const std::string* body) const;

  // The full URL of a request, as it appears in error texts.
  std::string Url(const std::string& path, const QueryParams& query) const;
  const std::string& base_url() const { return base_url_; }

 private:
  explicit Transport(Config config, std::string base_url);

  const Config config_;
  const std::string base_url_;
  // Idle easy handles; each keeps its own connections alive for the next request.
  const std::unique_ptr<curl::HandlePool> pool_;
};

// "decode answer of Get \"<url>\": <what>"
errors::Error DecodeError(std::string_view method, const std::string& url, std::string_view what);

}  // namespace rc::consulapi
