#include "tools/pkg/crypto/keychain.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "platform/libs/text/hex.h"

namespace rc::crypto {

std::string Keychain::KeyHexString() const { return text::HexEncode(Key); }

std::string Keychain::InitVectorHexString() const { return text::HexEncode(InitVector); }

errors::Result<std::string> RandBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int count; larger requests go in slices.
  size_t done = 0;
  while (done < n) {
    int slice = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), slice) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      ERR_clear_error();
      return errors::Error::New(std::string("read random bytes: ") + buf);
    }
    done += static_cast<size_t>(slice);
  }
  return out;
}

errors::Result<Keychain> NewRandomKeychain(size_t key_length, size_t init_vector_length) {
  auto key = RandBytes(key_length);
  if (!key) return errors::Wrap(key.error(), "generate key");
  auto iv = RandBytes(init_vector_length);
  if (!iv) return errors::Wrap(iv.error(), "generate init vector");
  return Keychain{std::move(key).value(), std::move(iv).value()};
}

errors::Result<Keychain> NewKeychainFromHexStrings(std::string_view key_text,
                                                   std::string_view init_vector_text) {
  auto key = text::HexDecode(key_text);
  if (!key) return errors::Wrap(key.error(), "decode key");
  auto iv = text::HexDecode(init_vector_text);
  if (!iv) return errors::Wrap(iv.error(), "decode init vector");
  return Keychain{std::move(key).value(), std::move(iv).value()};
}

}  // namespace rc::crypto
