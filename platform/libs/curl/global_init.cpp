#include "platform/libs/curl/global_init.h"

#include <curl/curl.h>

#include <mutex>
#include <string>

namespace rc::curl {

errors::Error GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result == CURLE_OK) return {};
  return errors::Error::New(std::string("init libcurl: ") + curl_easy_strerror(result));
}

}  // namespace rc::curl
