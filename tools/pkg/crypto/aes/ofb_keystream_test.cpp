// The register-held AES-NI key stream against OpenSSL's OFB mode.
#include "tools/pkg/crypto/aes/ofb_keystream.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <string>

namespace rc::aes::internal {
namespace {

std::string Random(size_t n) {
  std::string s(n, '\0');
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)), 1);
  return s;
}

std::string Take(OfbKeyStream& gen, size_t n) {
  std::string out(n, '\0');
  EXPECT_TRUE(gen.Next(out.data(), n).ok());
  return out;
}

TEST(OfbKeyStreamTest, MatchesOpenSslForEveryKeySizeAcrossCalls) {
  // The known FIPS-197 / SP 800-38A OFB vector first, then random keys.
  const std::string sp80038aKey256 =
      "\x60\x3d\xeb\x10\x15\xca\x71\xbe\x2b\x73\xae\xf0\x85\x7d\x77\x81"
      "\x1f\x35\x2c\x07\x3b\x61\x08\xd7\x2d\x98\x10\xa3\x09\x14\xdf\xf4";
  const std::string sp80038aIv("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f",
                               16);
  auto known = OfbKeyStream::New({sp80038aKey256, sp80038aIv});
  ASSERT_TRUE(known.ok());
  // SP 800-38A F.4.5: ciphertext block 1 XOR plaintext block 1 = first output block.
  const std::string plain1 = "\x6b\xc1\xbe\xe2\x2e\x40\x9f\x96\xe9\x3d\x7e\x11\x73\x93\x17\x2a";
  const std::string cipher1 = "\xdc\x7e\x84\xbf\xda\x79\x16\x4b\x7e\xcd\x84\x86\x98\x5d\x38\x60";
  std::string first = Take(**known, 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(first[i] ^ plain1[i], cipher1[i]) << i;

  for (size_t keyLen : {16, 24, 32}) {
    SCOPED_TRACE(keyLen);
    crypto::Keychain key{Random(keyLen), Random(16)};
    auto fast = OfbKeyStream::New(key);
    auto portable = OfbKeyStream::NewPortable(key);
    ASSERT_TRUE(fast.ok() && portable.ok());
    EXPECT_FALSE((*portable)->Hardware());
    if (keyLen != 24 && !(*fast)->Hardware()) {
      GTEST_LOG_(INFO) << "no AES-NI here: portable path only";
    }
    // Uneven call sizes: the chain must continue exactly from one call to the next.
    for (size_t n : {16, 48, 32768, 16, 4096, 65536}) {
      EXPECT_EQ(Take(**fast, n), Take(**portable, n)) << n;
    }
  }
}

TEST(OfbKeyStreamTest, RefusesWhatOpenSslRefuses) {
  EXPECT_FALSE(OfbKeyStream::New({Random(20), Random(16)}).ok());
  EXPECT_FALSE(OfbKeyStream::New({Random(32), Random(8)}).ok());
  auto gen = OfbKeyStream::New({Random(32), Random(16)});
  ASSERT_TRUE(gen.ok());
  char buf[20];
  if ((*gen)->Hardware()) {
    EXPECT_FALSE((*gen)->Next(buf, 20).ok()) << "lengths are whole blocks";
  }
}

}  // namespace
}  // namespace rc::aes::internal
