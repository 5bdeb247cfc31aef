#include "platform/libs/curl/callbacks.h"

#include <new>
#include <stdexcept>
#include <string>

namespace rc::curl {

// What libcurl is told when a body threw.
#ifdef CURL_WRITEFUNC_ERROR
constexpr size_t kWriteFailed = CURL_WRITEFUNC_ERROR;
#else
constexpr size_t kWriteFailed = 0;
#endif

// The C entry points libcurl calls; noexcept, so a throw that escaped Guard would end the
// process at once instead of unwinding through libcurl.
struct Trampolines {
  static size_t Header(char* data, size_t size, size_t n, void* user) noexcept {
    auto* cb = static_cast<Callbacks*>(user);
    // A count other than size * n fails the transfer; libcurl never passes an empty line.
    return cb->Guard([&] { return cb->OnHeader(data, size * n); }, size_t{0});
  }
  static size_t Write(char* data, size_t size, size_t n, void* user) noexcept {
    auto* cb = static_cast<Callbacks*>(user);
    return cb->Guard([&] { return cb->OnWrite(data, size * n); }, kWriteFailed);
  }
  static size_t Read(char* buffer, size_t size, size_t n, void* user) noexcept {
    auto* cb = static_cast<Callbacks*>(user);
    return cb->Guard([&] { return cb->OnRead(buffer, size * n); },
                     static_cast<size_t>(CURL_READFUNC_ABORT));
  }
  static int Seek(void* user, curl_off_t offset, int origin) noexcept {
    auto* cb = static_cast<Callbacks*>(user);
    return cb->Guard([&] { return cb->OnSeek(offset, origin); }, int{CURL_SEEKFUNC_FAIL});
  }
  static int Progress(void* user, curl_off_t download_total, curl_off_t downloaded,
                      curl_off_t upload_total, curl_off_t uploaded) noexcept {
    auto* cb = static_cast<Callbacks*>(user);
    return cb->Guard(
        [&] { return cb->OnProgress(download_total, downloaded, upload_total, uploaded); }, 1);
  }
};

errors::Error Callbacks::CaughtError() const {
  if (!caught_) return {};
  try {
    std::rethrow_exception(caught_);
  } catch (const std::bad_alloc&) {
    return errors::Error::New("out of memory");
  } catch (const std::exception& e) {
    return errors::Error::New(std::string("libcurl callback failed: ") + e.what());
  } catch (...) {
    return errors::Error::New("libcurl callback failed: unknown exception");
  }
}

void SetHeaderCallback(CURL* handle, Callbacks& callbacks) {
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION,
                   static_cast<curl_write_callback>(&Trampolines::Header));
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &callbacks);
}

void SetWriteCallback(CURL* handle, Callbacks& callbacks) {
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION,
                   static_cast<curl_write_callback>(&Trampolines::Write));
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &callbacks);
}

void SetReadCallback(CURL* handle, Callbacks& callbacks) {
  curl_easy_setopt(handle, CURLOPT_READFUNCTION,
                   static_cast<curl_read_callback>(&Trampolines::Read));
  curl_easy_setopt(handle, CURLOPT_READDATA, &callbacks);
  curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION,
                   static_cast<curl_seek_callback>(&Trampolines::Seek));
  curl_easy_setopt(handle, CURLOPT_SEEKDATA, &callbacks);
}

void SetProgressCallback(CURL* handle, Callbacks& callbacks) {
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION,
                   static_cast<curl_xferinfo_callback>(&Trampolines::Progress));
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &callbacks);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

}  // namespace rc::curl
