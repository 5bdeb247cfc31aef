#include "tools/pkg/crypto/keychain.h"

#include <gtest/gtest.h>

#include <set>

#include "tools/pkg/crypto/bytes.h"

namespace rc::crypto {
namespace {

TEST(KeychainTest, FromHexStrings) {
  auto kc = NewKeychainFromHexStrings("0AFF", "10");
  ASSERT_TRUE(kc);
  EXPECT_EQ(kc->Key, std::string("\x0a\xff", 2));
  EXPECT_EQ(kc->InitVector, "\x10");
  EXPECT_EQ(kc->KeyHexString(), "0aff");
  EXPECT_EQ(kc->InitVectorHexString(), "10");

  auto empty = NewKeychainFromHexStrings("", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Keychain{});
  EXPECT_EQ(empty->KeyHexString(), "");

  // The key is read first: with both texts bad only the key is reported.
  auto odd = NewKeychainFromHexStrings("abc", "zz");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "decode key: odd length hex string");
  auto bad_iv = NewKeychainFromHexStrings("00", "zz");
  ASSERT_FALSE(bad_iv);
  EXPECT_EQ(bad_iv.error().text(), "decode init vector: invalid hex character 'z' at offset 0");
}

TEST(KeychainTest, RandomKeychains) {
  auto a = NewRandomKeychain(32, 16);
  auto b = NewRandomKeychain(32, 16);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->Key.size(), 32u);
  EXPECT_EQ(a->InitVector.size(), 16u);
  EXPECT_NE(a->Key, b->Key);
  EXPECT_NE(a->InitVector, b->InitVector);
  EXPECT_NE(a->Key.substr(0, 16), a->InitVector);

  auto zero = NewRandomKeychain(0, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, Keychain{});

  auto bytes = RandBytes(4096);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 4096u);
  std::set<char> distinct(bytes->begin(), bytes->end());
  EXPECT_GT(distinct.size(), 200u);  // 4 KiB of a good source cover nearly all byte values
}

// Appends "!" on encryption, drops the last byte on decryption, fails on inputs starting with "x".
class TaggingEncrypter : public ReaderEncrypter {
 public:
  errors::Error EncryptReader(Reader& source, Writer& sink) const override {
    return Run(source, sink, true);
  }
  errors::Error DecryptReader(Reader& source, Writer& sink) const override {
    return Run(source, sink, false);
  }

 private:
  static errors::Error Run(Reader& source, Writer& sink, bool encrypt) {
    std::string all;
    char buf[3];
    for (;;) {
      auto n = source.Read(buf, sizeof buf);
      if (!n) return n.error();
      if (*n == 0) break;
      all.append(buf, *n);
    }
    if (!all.empty() && all[0] == 'x') return errors::Error::New("tag failure");
    if (encrypt) {
      all += "!";
    } else if (!all.empty()) {
      all.pop_back();
    }
    return sink.Write(all);
  }
};

TEST(BytesTest, KeychainHalvesAreSeparateMessages) {
  TaggingEncrypter enc;
  auto e = EncryptKeychain(enc, Keychain{"key", "iv"});
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (Keychain{"key!", "iv!"}));
  auto d = DecryptKeychain(enc, *e);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Keychain{"key", "iv"}));

  struct Case {
    Keychain in;
    bool encrypt;
    std::string error;
  } cases[] = {
      {{"xkey", "iv"}, true, "encrypt key: tag failure"},
      {{"key", "xiv"}, true, "encrypt init vector: tag failure"},
      {{"xkey", "iv"}, false, "decrypt key: tag failure"},
      {{"key", "xiv"}, false, "decrypt init vector: tag failure"},
  };
  for (const auto& c : cases) {
    auto got = c.encrypt ? EncryptKeychain(enc, c.in) : DecryptKeychain(enc, c.in);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
  auto raw = EncryptBytes(enc, "xyz");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().text(), "tag failure");  // unchanged, no context
}

}  // namespace
}  // namespace rc::crypto
