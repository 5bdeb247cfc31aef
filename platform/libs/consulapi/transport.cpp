#include "platform/libs/consulapi/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/libs/curl/callbacks.h"
#include "platform/libs/curl/global_init.h"
#include "platform/libs/curl/handle_pool.h"
#include "platform/libs/curl/header_list.h"
#include "platform/libs/text/ascii.h"
#include "platform/libs/text/hex.h"

namespace rc::consulapi {
namespace {

constexpr size_t kMaxIdleHandles = 8;
constexpr size_t kMaxBodyInError = 512;

// Go's http client spells methods this way in its errors ("Get", "Put").
std::string MethodWord(std::string_view method) {
  if (method.empty()) return {};
  // Keeps the first letter and lowers the rest: "GET" becomes "Get".
  return method.front() + text::AsciiToLower(method.substr(1));
}

// Error texts end up in plain log lines: keep them on one line and bounded.
std::string Printable(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  // Measured after the trailing white space is gone, so a final line break does not cause a cut.
  bool cut = text.size() > kMaxBodyInError;
  if (cut) text = text.substr(0, kMaxBodyInError);
  std::string out;
  out.reserve(text.size() + 3);
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Control characters become spaces, so "line1\nline2\r\n" ends up as "line1 line2". Bytes from
    // 0x80 up are kept.
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  if (cut) out += "...";
  return out;
}

// Collects the answer's body, up to Transport::kMaxAnswerBytes.
struct Sink final : curl::Callbacks {
  std::string body;
  // Records that the sink itself ended the transfer, since libcurl reports the same code for other
  // write failures.
  bool too_big = false;

  size_t OnWrite(const char* data, size_t n) override {
    // Tested before appending, so body never grows past the limit. An answer of exactly the limit
    // is accepted.
    if (body.size() + n > Transport::kMaxAnswerBytes) {
      too_big = true;
      return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    body.append(data, n);
    return n;
  }
};

// Checks characters only, not the form host:port. Leaving out "/", "?", "@" and spaces keeps a
// path, a query or user details out of the base URL.
bool HostPortCharsOk(std::string_view hp) {
  if (hp.empty()) return false;
  for (char c : hp) {
    // isalnum is undefined for negative values, which a plain char above 0x7f can have.
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    if (c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%') continue;
    return false;
  }
  return true;
}

}  // namespace

// Escapes the slash too, so it must be given one path segment or query value and never a whole
// path: "my svc/x" becomes "my%20svc%2Fx".
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      text::AppendHexByte(out, u, text::HexCase::kUpper);
    }
  }
  return out;
}

errors::Error DecodeError(std::string_view method, const std::string& url, std::string_view what) {
  return errors::Error::New(
      fmt::format("decode answer of {} \"{}\": {}", MethodWord(method), url, what));
}

errors::Result<std::shared_ptr<Transport>> Transport::New(const Config& config) {
  std::string address = config.Address.empty() ? "127.0.0.1:8500" : config.Address;
  std::string scheme = "http";
  if (auto pos = address.find("://"); pos != std::string::npos) {
    scheme = address.substr(0, pos);
    scheme = text::AsciiToLower(scheme);
    address = address.substr(pos + 3);
    if (scheme != "http" && scheme != "https") {
      return errors::Error::New(fmt::format("unknown protocol scheme: {}", scheme));
    }
  }
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (!HostPortCharsOk(address)) {
    return errors::Error::New(
        fmt::format("invalid consul address {:?}: want host:port", config.Address));
  }
  for (char c : config.Token) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return errors::Error::New("invalid consul token: it contains control characters");
    }
  }
  if (config.ConnectTimeout.count() <= 0 || config.RequestTimeout.count() <= 0) {
    return errors::Error::New("consul client time limits must be positive");
  }
  if (errors::Error init = curl::GlobalInit(); !init.ok()) return init;
  return std::shared_ptr<Transport>(new Transport(config, scheme + "://" + address));
}

Transport::Transport(Config config, std::string base_url)
    : config_(std::move(config)),
      base_url_(std::move(base_url)),
      pool_(std::make_unique<curl::HandlePool>(kMaxIdleHandles)) {}

// Defined here because deleting the pool needs the complete type of curl::HandlePool.
Transport::~Transport() = default;

// Only keys and values are escaped here, so path must come in already escaped. Two parameters
// give, for example, "/v1/health/service/web?tag=v1&passing=1".
std::string Transport::Url(const std::string& path, const QueryParams& query) const {
  std::string url = base_url_ + path;
  char sep = '?';
  for (const auto& [key, value] : query) {
    url.push_back(sep);
    sep = '&';
    url += Escape(key);
    url.push_back('=');
    url += Escape(value);
  }
  return url;
}

// A null body sends no payload. Otherwise the caller must keep it alive for the whole call,
// because libcurl reads it in place without copying.
errors::Result<std::string> Transport::Do(std::string_view method, const std::string& path,
                                          const QueryParams& query, const std::string* body) const {
  const std::string url = Url(path, query);
  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl::HeaderList headers;
  // Ends (and goes back to the pool) before sink, errbuf and headers, which the handle points at.
  curl::HandlePool::Lease handle = pool_->Acquire();
  if (!handle) {
    return errors::Error::New(
        fmt::format("{} \"{}\": cannot create a libcurl handle", MethodWord(method), url));
  }
  CURL* h = handle.get();

  if (!config_.Token.empty()) headers.Append("X-Consul-Token: " + config_.Token);
  headers.Append("Accept: application/json");
  if (body != nullptr) {
    headers.Append("Content-Type: application/json");
    // The empty value removes the header, so libcurl does not pause for a "100 Continue" before
    // sending a larger body.
    headers.Append("Expect:");
  }
  // One check covers all the appends above.
  if (!headers.ok()) {
    return errors::Error::New(fmt::format("{} \"{}\": out of memory", MethodWord(method), url));
  }

  // libcurl needs a text that ends in NUL, which a string_view does not promise.
  std::string method_str(method);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Stops libcurl from using signals for timeouts, which is needed when several threads make
  // requests.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The empty text also overrides proxy settings from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // A redirect is not followed and is reported as an unexpected code, so the token goes to no
  // other host.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.ConnectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.RequestTimeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl::SetWriteCallback(h, sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Skipping verification takes precedence, and CAFile is then not used.
  if (config_.InsecureSkipVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!config_.CAFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, config_.CAFile.c_str());
  }
  // Needed for a PUT with a body as well, because POSTFIELDS alone would send it as a POST.
  if (method_str != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_str.c_str());
  if (body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  // This and the size check come before the test of rc, since both cases also end in
  // CURLE_WRITE_ERROR and would get a vaguer message there.
  if (sink.caught()) {
    // The body's callback threw (out of memory, say) and was stopped at libcurl's boundary.
    return errors::Wrap(sink.CaughtError(), fmt::format("{} \"{}\"", MethodWord(method), url));
  }
  if (sink.too_big) {
    return errors::Error::New(fmt::format("{} \"{}\": answer larger than {} bytes",
                                          MethodWord(method), url, kMaxAnswerBytes));
  }
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every error, so its general text for the code is the
    // fallback.
    std::string detail = errbuf[0] != '\0' ? Printable(errbuf) : curl_easy_strerror(rc);
    return errors::Error::New(fmt::format("{} \"{}\": {}", MethodWord(method), url, detail));
  }
  // Other success codes such as 204 are errors here too.
  if (status != 200) {
    return errors::Error::New(
        fmt::format("Unexpected response code: {} ({})", status, Printable(sink.body)));
  }
  return std::move(sink.body);
}

}  // namespace rc::consulapi
