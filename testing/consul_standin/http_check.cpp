/*
 * Performs one blocking GET with libcurl and turns the outcome into a status and an output text.
 * Collect gathers the start of the body while the transfer runs; afterwards a transport error is
 * critical, and otherwise the response code decides.
 */
#include "testing/consul_standin/http_check.h"

#include <curl/curl.h>

#include <algorithm>

#include "platform/libs/curl/easy_handle.h"
#include "platform/libs/curl/header_list.h"

namespace rc::standin {
namespace {

// Keeps at most 4096 bytes: with 4000 held and 200 arriving, 96 are added. It still reports all n
// bytes as taken, because libcurl aborts the transfer on a smaller count.
size_t Collect(char* data, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * nmemb;
  if (body->size() < 4096) body->append(data, std::min(n, 4096 - body->size()));
  return n;
}

}  // namespace

std::pair<std::string, std::string> HttpCheck(const std::string& url,
                                              std::chrono::milliseconds timeout, bool skip_verify) {
  const curl::EasyHandle handle = curl::EasyHandle::New();
  curl::HeaderList headers;
  headers.Append("Accept: text/plain, text/*, */*");
  if (!handle || !headers.ok()) return {"critical", "cannot create a libcurl handle"};
  CURL* h = handle.get();
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy string also overrides proxy settings from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Consul Health Check");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK) {
    // errbuf starts zeroed, so an empty one means libcurl wrote no detail and the generic text is
    // used.
    return {"critical", "Get \"" + url + "\": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc))};
  }
  std::string output = "HTTP GET " + url + ": " + std::to_string(code) + " Output: " + body;
  // Redirects are not followed, so a 301 is judged as it stands and is critical.
  if (code >= 200 && code < 300) return {"passing", output};
  if (code == 429) return {"warning", output};
  return {"critical", output};
}

}  // namespace rc::standin
