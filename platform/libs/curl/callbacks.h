// libcurl's transfer callbacks with the C boundary guarded.
//
// libcurl calls back through C frames, which no exception may cross: unwinding through them is
// undefined and would leave the transfer half done. A transfer's receiver derives from Callbacks
// and overrides the calls it needs; the Set*Callback functions point a handle at it through
// trampolines that catch whatever a body throws. The first such failure is kept, and libcurl gets
// that callback's abort code (header and write: a short count, CURLE_WRITE_ERROR; read and
// progress: CURLE_ABORTED_BY_CALLBACK; seek: CURLE_SEND_FAIL_REWIND), so curl_easy_perform
// returns an error code; every later call of the same receiver is answered with its abort code
// without running its body. After the transfer, CaughtError() makes the failure an errors::Error:
// "out of memory" for std::bad_alloc, "libcurl callback failed: <what()>" for another
// std::exception, "libcurl callback failed: unknown exception" for anything else.
//
// The receiver must outlive the transfers of the handles pointed at it, and serves one transfer
// at a time (libcurl calls back on the thread that runs curl_easy_perform).
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <exception>

#include "platform/libs/errors/errors.h"

namespace rc::curl {

class Callbacks {
 public:
  Callbacks() = default;
  virtual ~Callbacks() = default;
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;

  // One line of the answer's head, CR LF included, as libcurl hands it over (also the status
  // line, and the lines of interim answers such as 100 Continue). Returning anything but n
  // aborts the transfer.
  virtual size_t OnHeader(const char* /*data*/, size_t n) { return n; }
  // Bytes of the answer's body. Returning anything but n aborts the transfer (CURL_WRITEFUNC_PAUSE
  // pauses it, as in libcurl).
  virtual size_t OnWrite(const char* /*data*/, size_t n) { return n; }
  // Fills up to capacity bytes of the request body into buffer: the count written, 0 at its end,
  // CURL_READFUNC_ABORT to abort.
  virtual size_t OnRead(char* /*buffer*/, size_t /*capacity*/) { return CURL_READFUNC_ABORT; }
  // Moves the request body's position (libcurl rewinds it to send it again): CURL_SEEKFUNC_OK,
  // CURL_SEEKFUNC_FAIL or CURL_SEEKFUNC_CANTSEEK.
  virtual int OnSeek(curl_off_t /*offset*/, int /*origin*/) { return CURL_SEEKFUNC_CANTSEEK; }
  // Transfer progress, also about once a second while nothing moves. Non-zero aborts.
  virtual int OnProgress(curl_off_t /*download_total*/, curl_off_t /*downloaded*/,
                         curl_off_t /*upload_total*/, curl_off_t /*uploaded*/) {
    return 0;
  }

  // Whether a body threw (since construction).
  bool caught() const { return static_cast<bool>(caught_); }
  // The failure a body threw, as described above; empty when none did.
  errors::Error CaughtError() const;

 private:
  friend struct Trampolines;

  // Runs body and returns its result; after a throw (now or before), failure.
  template <typename Body, typename R>
  R Guard(Body&& body, R failure) noexcept {
    if (caught_) return failure;
    try {
      return body();
    } catch (...) {
      caught_ = std::current_exception();  // takes a reference: never allocates, never throws
      return failure;
    }
  }

  std::exception_ptr caught_;
};

// Each points handle's libcurl callbacks (and their user data) at callbacks.
void SetHeaderCallback(CURL* handle, Callbacks& callbacks);
void SetWriteCallback(CURL* handle, Callbacks& callbacks);
// Read and seek together: a body that can be read can be rewound too.
void SetReadCallback(CURL* handle, Callbacks& callbacks);
// Also turns progress reports on (CURLOPT_NOPROGRESS 0).
void SetProgressCallback(CURL* handle, Callbacks& callbacks);

}  // namespace rc::curl
