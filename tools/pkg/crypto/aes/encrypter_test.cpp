#include "tools/pkg/crypto/aes/encrypter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/libs/text/hex.h"
#include "tools/pkg/crypto/bytes.h"
#include "tools/pkg/crypto/file.h"
#include "tools/pkg/crypto/temp_dir_for_test.h"

namespace rc::aes {
namespace {
// Openssl enc, the reference, runs through the shell from this test's own strings.
// NOLINTBEGIN(bugprone-command-processor)

namespace fs = std::filesystem;
using crypto::Keychain;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

Keychain TestKeychain(size_t key_size) {
  return Keychain{RandomBytes(key_size, 1), RandomBytes(16, 2)};
}

Encrypter MustEncrypter(std::string_view mode, const Keychain& kc) {
  auto enc = NewEncrypter(Mode(mode), kc);
  EXPECT_TRUE(enc) << enc.error().text();
  return std::move(enc).value();
}

// The OpenSSL command-line tool serves as an independent implementation.
class AesTest : public crypto_testing::TempDirTest {
 protected:
  // openssl enc over files in the temporary directory; cipher like "aes-256-ofb".
  void OpenSsl(const std::string& cipher, bool decrypt, const Keychain& kc, const std::string& in,
               const std::string& out, bool nopad = false) {
    std::string cmd = "openssl enc -" + cipher + (decrypt ? " -d" : "") + (nopad ? " -nopad" : "") +
                      " -K " + text::HexEncode(kc.Key) + " -iv " + text::HexEncode(kc.InitVector) +
                      " -in '" + Path(in) + "' -out '" + Path(out) + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static std::string Cipher(size_t key_size, std::string_view mode) {
    return "aes-" + std::to_string(key_size * 8) + "-" + std::string(mode);
  }
};

TEST(NewEncrypterTest, ChecksKeychainAndMode) {
  struct Case {
    std::string mode;
    size_t key, iv;
    std::string error;
  } cases[] = {
      {"cbc", 20, 16, "invalid key size: 20"},
      {"ofb", 0, 16, "invalid key size: 0"},
      {"cbc", 32, 12, "invalid init vector size: expected=16, actual=12"},
      {"ofb", 64, 0, "invalid key size: 64"},  // key is checked first
      {"CBC", 32, 16, "unknown mode: CBC"},
      {"ctr", 16, 16, "unknown mode: ctr"},
      {"", 16, 16, "unknown mode: "},
      {"cbc", 15, 3, "invalid key size: 15"},  // size checks come before the mode check
  };
  for (const auto& c : cases) {
    auto enc = NewEncrypter(c.mode, Keychain{std::string(c.key, 'k'), std::string(c.iv, 'v')});
    ASSERT_FALSE(enc) << c.error;
    EXPECT_EQ(enc.error().text(), c.error);
  }
  for (size_t key : {16, 24, 32}) {
    for (const char* mode : {"cbc", "ofb"}) {
      auto kc = TestKeychain(key);
      auto enc = NewEncrypter(mode, kc);
      ASSERT_TRUE(enc) << enc.error().text();
      EXPECT_EQ(enc->Key(), kc);
      EXPECT_EQ(enc->mode(), mode);
    }
  }
  auto a = NewEncrypter("ofb");
  auto b = NewEncrypter("ofb");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->Key().Key.size(), 32u);
  EXPECT_EQ(a->Key().InitVector.size(), 16u);
  EXPECT_NE(a->Key(), b->Key());
}

TEST_F(AesTest, CbcPadsAndMatchesOpenSsl) {
  for (size_t key_size : {16, 24, 32}) {
    Encrypter enc = MustEncrypter("cbc", TestKeychain(key_size));
    for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 100}) {
      SCOPED_TRACE(testing::Message() << "key " << key_size << " size " << n);
      std::string plain = RandomBytes(n, static_cast<unsigned>(n));
      auto cipher_text = crypto::EncryptBytes(enc, plain);
      ASSERT_TRUE(cipher_text);
      EXPECT_EQ(cipher_text->size(), (n / 16 + 1) * 16);  // 0->16, 16->32, 32->48

      // Ours -> openssl, and openssl -> ours.
      Write(Path("ours.enc"), *cipher_text);
      OpenSsl(Cipher(key_size, "cbc"), true, enc.Key(), "ours.enc", "ours.dec");
      EXPECT_EQ(Read(Path("ours.dec")), plain);
      Write(Path("plain"), plain);
      OpenSsl(Cipher(key_size, "cbc"), false, enc.Key(), "plain", "theirs.enc");
      EXPECT_EQ(Read(Path("theirs.enc")), *cipher_text);
      auto back = crypto::DecryptBytes(enc, Read(Path("theirs.enc")));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST_F(AesTest, CbcUnpadsLeniently) {
  Keychain kc = TestKeychain(32);
  Encrypter enc = MustEncrypter("cbc", kc);
  std::string block(16, 'p');
  struct Case {
    std::string plain;  // a whole number of blocks, encrypted without padding by openssl
    std::string want;
  } cases[] = {
      {block.substr(0, 15) + '\x05', block.substr(0, 11)},  // other padding bytes unchecked
      {block.substr(0, 15) + '\x00', block.substr(0, 15) + '\x00'},  // 0: nothing dropped
      {block.substr(0, 15) + '\x11', block.substr(0, 15) + '\x11'},  // 17 > 16 bytes: whole buffer
      {block + block.substr(0, 15) + '\x11', block.substr(0, 15)},  // 17 <= 32: dropped as it comes
      {block + block.substr(0, 15) + '\x20', ""},                   // exactly the whole buffer
      {block.substr(0, 15) + '\xff', block.substr(0, 15) + '\xff'},
  };
  for (const auto& c : cases) {
    Write(Path("plain"), c.plain);
    OpenSsl("aes-256-cbc", false, kc, "plain", "enc", /*nopad=*/true);
    auto got = crypto::DecryptBytes(enc, Read(Path("enc")));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << text::HexEncode(c.plain);
  }
  auto empty = crypto::DecryptBytes(enc, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(CbcTest, RefusesPartialBlocks) {
  Encrypter enc = MustEncrypter("cbc", TestKeychain(32));
  for (size_t n : {1, 15, 17, 47}) {
    auto got = crypto::DecryptBytes(enc, std::string(n, 'x'));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "input length " + std::to_string(n) + " is not a multiple of the block size 16");
  }
  // Under the keychain helpers the failing half is named.
  auto kc = crypto::DecryptKeychain(enc, Keychain{std::string(32, 'k'), std::string(5, 'v')});
  ASSERT_FALSE(kc);
  EXPECT_EQ(kc.error().text(),
            "decrypt init vector: input length 5 is not a multiple of the block size 16");
}

TEST_F(AesTest, KeychainUnderCbcMatchesOpenSsl) {
  Keychain master = TestKeychain(32);
  Encrypter enc = MustEncrypter("cbc", master);
  Keychain record{RandomBytes(32, 7), RandomBytes(16, 8)};
  auto sealed = crypto::EncryptKeychain(enc, record);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->Key.size(), 48u);
  EXPECT_EQ(sealed->InitVector.size(), 32u);
  EXPECT_EQ(sealed->KeyHexString().size(), 96u);
  EXPECT_EQ(sealed->InitVectorHexString().size(), 64u);
  // Each half is its own message starting from the master vector.
  Write(Path("key.enc"), sealed->Key);
  Write(Path("iv.enc"), sealed->InitVector);
  OpenSsl("aes-256-cbc", true, master, "key.enc", "key");
  OpenSsl("aes-256-cbc", true, master, "iv.enc", "iv");
  EXPECT_EQ(Read(Path("key")), record.Key);
  EXPECT_EQ(Read(Path("iv")), record.InitVector);
  auto opened = crypto::DecryptKeychain(enc, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, record);
}

TEST_F(AesTest, OfbFilesMatchOpenSslAcrossChunkBoundaries) {
  const size_t kChunk = kOFBChunkSize;
  for (size_t key_size : {16, 32}) {
    Encrypter enc = MustEncrypter("ofb", TestKeychain(key_size));
    for (size_t n : {size_t{0}, size_t{1}, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5}) {
      SCOPED_TRACE(testing::Message() << "key " << key_size << " size " << n);
      std::string plain = RandomBytes(n, static_cast<unsigned>(n) + 3);
      Write(Path("plain"), plain);

      ASSERT_TRUE(crypto::EncryptFile(enc, Path("plain"), Path("ours.enc")).ok());
      OpenSsl(Cipher(key_size, "ofb"), false, enc.Key(), "plain", "theirs.enc");
      std::string ours = Read(Path("ours.enc"));
      EXPECT_EQ(ours.size(), n);
      EXPECT_TRUE(ours == Read(Path("theirs.enc")));

      OpenSsl(Cipher(key_size, "ofb"), true, enc.Key(), "ours.enc", "theirs.dec");
      EXPECT_TRUE(Read(Path("theirs.dec")) == plain);
      ASSERT_TRUE(crypto::DecryptFile(enc, Path("theirs.enc"), Path("ours.dec")).ok());
      EXPECT_TRUE(Read(Path("ours.dec")) == plain);
    }
  }
}

// The key stream comes from its helper thread in slots that grow from one data chunk to
// kOFBKeyStreamSlotSize and then go round a ring: each boundary, and several rounds, keep the
// stream unbroken.
TEST_F(AesTest, OfbFilesMatchOpenSslAcrossKeyStreamSlots) {
  const size_t kChunk = kOFBChunkSize;
  const size_t kSlot = kOFBKeyStreamSlotSize;
  // The first slots hold 1, 2, 4, ... chunks; from the slot that reaches kSlot on, kSlot each.
  std::vector<size_t> ends;
  size_t end = 0;
  for (size_t length = kChunk; ends.size() < 3 * kOFBKeyStreamSlots + 2; length *= 2) {
    end += std::min(length, kSlot);
    ends.push_back(end);
  }
  std::vector<size_t> sizes;
  for (size_t e : {ends[1], ends[2], ends[3]}) {
    sizes.insert(sizes.end(), {e - 1, e, e + 1});
  }
  sizes.push_back(ends.back() + 5);
  for (size_t key_size : {16, 32}) {
    Encrypter enc = MustEncrypter("ofb", TestKeychain(key_size));
    for (size_t n : sizes) {
      SCOPED_TRACE(testing::Message() << "key " << key_size << " size " << n);
      std::string plain = RandomBytes(n, static_cast<unsigned>(n) + 5);
      Write(Path("plain"), plain);
      ASSERT_TRUE(crypto::EncryptFile(enc, Path("plain"), Path("ours.enc")).ok());
      OpenSsl(Cipher(key_size, "ofb"), false, enc.Key(), "plain", "theirs.enc");
      std::string ours = Read(Path("ours.enc"));
      EXPECT_EQ(ours.size(), n);
      EXPECT_TRUE(ours == Read(Path("theirs.enc")));
      ASSERT_TRUE(crypto::DecryptFile(enc, Path("theirs.enc"), Path("ours.dec")).ok());
      EXPECT_TRUE(Read(Path("ours.dec")) == plain);
    }
  }
}

// Yields the data in pieces of varying, block-unaligned sizes.
class TrickleReader : public crypto::Reader {
 public:
  explicit TrickleReader(std::string_view data) : data_(data) {}
  errors::Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min({n, data_.size(), next_});
    next_ = next_ * 7 % 40009 + 1;
    std::memcpy(buf, data_.data(), take);
    data_.remove_prefix(take);
    return take;
  }

 private:
  std::string_view data_;
  size_t next_ = 5;
};

TEST(OfbTest, KeyStreamContinuesAcrossShortReads) {
  Encrypter enc = MustEncrypter("ofb", TestKeychain(32));
  std::string plain = RandomBytes(5 * kOFBChunkSize + 123, 9);
  auto whole = crypto::EncryptBytes(enc, plain);
  ASSERT_TRUE(whole);
  TrickleReader trickle(plain);
  crypto::StringWriter sink;
  ASSERT_TRUE(enc.EncryptReader(trickle, sink).ok());
  EXPECT_TRUE(sink.data() == *whole);
}

TEST(OfbTest, KeyStreamContinuesAcrossShortReadsOverSeveralRoundsOfItsSlots) {
  Encrypter enc = MustEncrypter("ofb", TestKeychain(16));
  std::string plain = RandomBytes((kOFBKeyStreamSlots + 6) * kOFBKeyStreamSlotSize + 77, 13);
  auto whole = crypto::EncryptBytes(enc, plain);
  ASSERT_TRUE(whole);
  TrickleReader trickle(plain);
  crypto::StringWriter sink;
  ASSERT_TRUE(enc.EncryptReader(trickle, sink).ok());
  EXPECT_TRUE(sink.data() == *whole);
  // And back, through the same short reads.
  TrickleReader back(sink.data());
  crypto::StringWriter restored;
  ASSERT_TRUE(enc.DecryptReader(back, restored).ok());
  EXPECT_TRUE(restored.data() == plain);
}

class FailingReader : public crypto::Reader {
 public:
  errors::Result<size_t> Read(char*, size_t) override { return errors::Error::New("disk gone"); }
};
class FailingWriter : public crypto::Writer {
 public:
  errors::Error Write(std::string_view) override { return errors::Error::New("disk full"); }
};

TEST(EncrypterTest, StreamErrorsCarryTheirContext) {
  Encrypter cbc = MustEncrypter("cbc", TestKeychain(16));
  Encrypter ofb = MustEncrypter("ofb", TestKeychain(16));
  FailingReader bad_source;
  FailingWriter bad_sink;
  crypto::StringWriter sink;
  std::string block(16, 'x');
  crypto::StringReader s1(block), s2(block), s3(block), s4(block);
  EXPECT_EQ(cbc.EncryptReader(bad_source, sink).text(), "read from reader: disk gone");
  EXPECT_EQ(cbc.DecryptReader(bad_source, sink).text(), "read from reader: disk gone");
  EXPECT_EQ(cbc.EncryptReader(s1, bad_sink).text(), "write encrypted data: disk full");
  EXPECT_EQ(cbc.DecryptReader(s2, bad_sink).text(), "write decrypted data: disk full");
  EXPECT_EQ(ofb.EncryptReader(bad_source, sink).text(), "encrypt reader data: disk gone");
  EXPECT_EQ(ofb.DecryptReader(bad_source, sink).text(), "decrypt reader data: disk gone");
  EXPECT_EQ(ofb.EncryptReader(s3, bad_sink).text(), "encrypt reader data: disk full");
  EXPECT_EQ(ofb.DecryptReader(s4, bad_sink).text(), "decrypt reader data: disk full");
}

TEST(EncrypterTest, OneEncrypterServesConcurrentOperations) {
  for (const char* mode : {"cbc", "ofb"}) {
    Encrypter enc = MustEncrypter(mode, TestKeychain(32));
    std::string plain = RandomBytes(3 * kOFBChunkSize + 7, 11);
    auto want = crypto::EncryptBytes(enc, plain);
    ASSERT_TRUE(want);
    std::vector<std::thread> threads;
    threads.reserve(4);
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        bool good = true;
        for (int i = 0; i < 20; ++i) {
          auto got = crypto::EncryptBytes(enc, plain);
          auto back = got ? crypto::DecryptBytes(enc, *got) : got;
          good = good && got && *got == *want && back && *back == plain;
        }
        ok[t] = good;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok, std::vector<int>(4, 1)) << mode;
  }
}

// NOLINTEND(bugprone-command-processor)
}  // namespace
}  // namespace rc::aes
