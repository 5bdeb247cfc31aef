#include "platform/libs/curl/easy_handle.h"

#include "platform/libs/curl/global_init.h"

namespace rc::curl {

EasyHandle EasyHandle::New() {
  // curl_easy_init would run the global set-up itself, but not thread-safely.
  if (!GlobalInit().ok()) return EasyHandle();
  return EasyHandle(curl_easy_init());
}

}  // namespace rc::curl
