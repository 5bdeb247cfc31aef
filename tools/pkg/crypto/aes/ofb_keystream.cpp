#include "tools/pkg/crypto/aes/ofb_keystream.h"

#include <immintrin.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tools/pkg/crypto/aes/cipher.h"
#include "tools/pkg/crypto/aes/encrypter.h"

namespace rc::aes::internal {
namespace {

// OpenSSL's OFB mode over zeros: encrypting zeros yields the key stream itself.
class EvpKeyStream final : public OfbKeyStream {
 public:
  explicit EvpKeyStream(CipherCtx ctx) : ctx_(std::move(ctx)) {}
  errors::Error Next(char* out, size_t len) override {
    // Through a small local buffer, for the reason given at the AES-NI generator.
    while (len > 0) {
      size_t n = std::min(len, kLocal);
      if (auto err = Update(ctx_.get(), zeros_.data(), local_.data(), n); !err.ok()) return err;
      std::memcpy(out, local_.data(), n);
      out += n;
      len -= n;
    }
    return {};
  }
  bool Hardware() const override { return false; }

 private:
  static constexpr size_t kLocal = 4096;
  CipherCtx ctx_;
  std::vector<char> zeros_ = std::vector<char>(kLocal);
  std::vector<char> local_ = std::vector<char>(kLocal);
};

#if defined(__x86_64__)

#define RC_AESNI __attribute__((target("aes,sse2")))

// Key expansion with AESKEYGENASSIST, as in Intel's AES-NI white paper.
RC_AESNI inline __m128i Expand128(__m128i key, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, 0xff);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

RC_AESNI inline __m128i Expand256Second(__m128i first, __m128i second) {
  __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(first, 0), 0xaa);
  second = _mm_xor_si128(second, _mm_slli_si128(second, 4));
  second = _mm_xor_si128(second, _mm_slli_si128(second, 4));
  second = _mm_xor_si128(second, _mm_slli_si128(second, 4));
  return _mm_xor_si128(second, assist);
}

RC_AESNI void ExpandKey128(const unsigned char* user, __m128i* rk) {
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(user));
  rk[1] = Expand128(rk[0], _mm_aeskeygenassist_si128(rk[0], 0x01));
  rk[2] = Expand128(rk[1], _mm_aeskeygenassist_si128(rk[1], 0x02));
  rk[3] = Expand128(rk[2], _mm_aeskeygenassist_si128(rk[2], 0x04));
  rk[4] = Expand128(rk[3], _mm_aeskeygenassist_si128(rk[3], 0x08));
  rk[5] = Expand128(rk[4], _mm_aeskeygenassist_si128(rk[4], 0x10));
  rk[6] = Expand128(rk[5], _mm_aeskeygenassist_si128(rk[5], 0x20));
  rk[7] = Expand128(rk[6], _mm_aeskeygenassist_si128(rk[6], 0x40));
  rk[8] = Expand128(rk[7], _mm_aeskeygenassist_si128(rk[7], 0x80));
  rk[9] = Expand128(rk[8], _mm_aeskeygenassist_si128(rk[8], 0x1b));
  rk[10] = Expand128(rk[9], _mm_aeskeygenassist_si128(rk[9], 0x36));
}

RC_AESNI void ExpandKey256(const unsigned char* user, __m128i* rk) {
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(user));
  rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(user + 16));
  rk[2] = Expand128(rk[0], _mm_aeskeygenassist_si128(rk[1], 0x01));
  rk[3] = Expand256Second(rk[2], rk[1]);
  rk[4] = Expand128(rk[2], _mm_aeskeygenassist_si128(rk[3], 0x02));
  rk[5] = Expand256Second(rk[4], rk[3]);
  rk[6] = Expand128(rk[4], _mm_aeskeygenassist_si128(rk[5], 0x04));
  rk[7] = Expand256Second(rk[6], rk[5]);
  rk[8] = Expand128(rk[6], _mm_aeskeygenassist_si128(rk[7], 0x08));
  rk[9] = Expand256Second(rk[8], rk[7]);
  rk[10] = Expand128(rk[8], _mm_aeskeygenassist_si128(rk[9], 0x10));
  rk[11] = Expand256Second(rk[10], rk[9]);
  rk[12] = Expand128(rk[10], _mm_aeskeygenassist_si128(rk[11], 0x20));
  rk[13] = Expand256Second(rk[12], rk[11]);
  rk[14] = Expand128(rk[12], _mm_aeskeygenassist_si128(rk[13], 0x40));
}

// The chain itself, with the round count fixed at compile time so that every round key stays in
// a register.
template <int Rounds>
RC_AESNI __m128i Chain(const __m128i* rk, __m128i block, char* out, size_t blocks) {
  __m128i k[Rounds + 1];
  for (int i = 0; i <= Rounds; ++i) k[i] = rk[i];
  for (size_t b = 0; b < blocks; ++b) {
    block = _mm_xor_si128(block, k[0]);
    for (int i = 1; i < Rounds; ++i) block = _mm_aesenc_si128(block, k[i]);
    block = _mm_aesenclast_si128(block, k[Rounds]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), block);
  }
  return block;
}

class AesNiKeyStream final : public OfbKeyStream {
 public:
  explicit AesNiKeyStream(const crypto::Keychain& key) : rounds_(key.Key.size() == 16 ? 10 : 14) {
    Init(key);
  }
  ~AesNiKeyStream() override {
    OPENSSL_cleanse(rk_, sizeof rk_);  // round keys are key material
  }
  errors::Error Next(char* out, size_t len) override {
    if (len % 16 != 0) return errors::Error::New("key stream length is not a multiple of 16");
    Generate(out, len / 16);
    return {};
  }
  bool Hardware() const override { return true; }

 private:
  RC_AESNI void Init(const crypto::Keychain& key) {
    const auto* user = reinterpret_cast<const unsigned char*>(key.Key.data());
    if (rounds_ == 10) {
      ExpandKey128(user, rk_);
    } else {
      ExpandKey256(user, rk_);
    }
    state_ = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.InitVector.data()));
  }
  RC_AESNI void Generate(char* out, size_t blocks) {
    // The chain's stores go to a small local buffer first, so that they never wait for cache lines
    // that another core (the reader of out) still holds.
    alignas(64) char local[4096];
    constexpr size_t kLocalBlocks = sizeof(local) / 16;
    while (blocks > 0) {
      size_t n = std::min(blocks, kLocalBlocks);
      state_ = rounds_ == 10 ? Chain<10>(rk_, state_, local, n) : Chain<14>(rk_, state_, local, n);
      std::memcpy(out, local, n * 16);
      out += n * 16;
      blocks -= n;
    }
  }

  const int rounds_;
  __m128i rk_[15];
  __m128i state_;
};

bool HasAesNi() {
  static const bool kHas = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
  return kHas;
}

#endif  // __x86_64__

}  // namespace

errors::Result<std::unique_ptr<OfbKeyStream>> OfbKeyStream::NewPortable(
    const crypto::Keychain& key) {
  auto ctx = NewCipher(kModeOFB, key, Direction::kEncrypt);
  if (!ctx) return ctx.error();
  return std::unique_ptr<OfbKeyStream>(std::make_unique<EvpKeyStream>(std::move(ctx).value()));
}

errors::Result<std::unique_ptr<OfbKeyStream>> OfbKeyStream::New(const crypto::Keychain& key) {
  // The portable path also checks the keychain, so both paths refuse the same input alike.
  auto portable = NewPortable(key);
  if (!portable) return portable;
#if defined(__x86_64__)
  if (HasAesNi() && (key.Key.size() == 16 || key.Key.size() == 32) && key.InitVector.size() == 16) {
    return std::unique_ptr<OfbKeyStream>(std::make_unique<AesNiKeyStream>(key));
  }
#endif
  return portable;
}

}  // namespace rc::aes::internal
