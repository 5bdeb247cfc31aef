#include "internal/record_converter/services/pending_decryption.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/record_converter/services/record_keys.h"
#include "tools/pkg/crypto/bytes.h"
#include "tools/pkg/crypto/temp_dir_for_test.h"

namespace rc::services {
namespace {

using namespace std::chrono_literals;

crypto::Keychain RandomKeychain() { return *crypto::NewRandomKeychain(32, 16); }

class PendingDecryptionTest : public crypto_testing::TempDirTest {
 protected:
  // The master key as the CBC encrypter a lookup gives.
  PendingDecryption::KeyLookup Lookup() const {
    return [master = master_] { return aes::NewEncrypter("cbc", master); };
  }

  crypto::Keychain master_ = RandomKeychain();
};

// The decryption follows the download: it has written decrypted bytes before the download ends,
// and the result is exactly the plaintext.
TEST_F(PendingDecryptionTest, DecryptsTheDownloadWhileItIsWritten) {
  const crypto::Keychain recordKey = RandomKeychain();
  std::string plain;
  for (int i = 0; i < 300000; ++i) plain += static_cast<char>(i * 13 + i / 977);
  const std::string cipher = *crypto::EncryptBytes(*aes::NewEncrypter("ofb", recordKey), plain);
  const std::string input = Path("rec.ts.enc"), output = Path("rec.ts");

  std::atomic<int> decryptCalls{0};
  auto started = PendingDecryption::Start(
      Lookup(),
      [&](const aes::Encrypter&, const FileProgress& download) -> errors::Result<std::string> {
        ++decryptCalls;
        if (auto err = decryptFile(recordKey, input, output, &download); !err.ok()) return err;
        return output;
      });
  ASSERT_TRUE(started.ok()) << started.error().text();
  std::unique_ptr<PendingDecryption> decryption = std::move(*started);

  const int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    ProgressWriter writer(fd, input, decryption->download());
    decryption->download().Advance(0);
    const size_t half = cipher.size() / 2;
    ASSERT_TRUE(writer.Write(std::string_view(cipher).substr(0, half)).ok());
    // Decrypted bytes appear while half of the download is still to come.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (Read(output).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(Read(output).empty()) << "nothing decrypted before the download ended";
    ASSERT_TRUE(writer.Write(std::string_view(cipher).substr(half)).ok());
  }
  ::close(fd);
  decryption->download().Finish();

  auto decrypted = decryption->Wait();
  ASSERT_TRUE(decrypted.ok()) << decrypted.error().text();
  EXPECT_EQ(*decrypted, output);
  EXPECT_EQ(Read(output), plain);
  EXPECT_EQ(decryptCalls.load(), 1);
  // The encrypter the lookup gave stays for sealing the next key: what it seals, the master opens.
  auto sealed = crypto::EncryptKeychain(decryption->KeyEncrypter(), recordKey);
  ASSERT_TRUE(sealed.ok());
  auto opened = crypto::DecryptKeychain(*aes::NewEncrypter("cbc", master_), *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->Key, recordKey.Key);
}

// Failures of either step, and exceptions, come out of Wait with the step's prefix; a failed
// lookup never starts the decryption.
TEST_F(PendingDecryptionTest, FailuresComeOutOfWaitNamedByTheirStep) {
  const auto failingLookup = []() -> errors::Result<aes::Encrypter> {
    return errors::Error::New("get master key: rpc error");
  };
  const auto throwingLookup = []() -> errors::Result<aes::Encrypter> {
    throw std::runtime_error("lookup exploded");
  };
  struct Case {
    std::string name;
    PendingDecryption::KeyLookup lookup;
    std::function<errors::Result<std::string>()> decrypt;
    std::string want;
    int want_decrypt_calls;
  } cases[] = {
      {"lookup fails", failingLookup, [] { return std::string("x"); },
       "create key encrypter from master key: get master key: rpc error", 0},
      {"decryption fails", Lookup(), [] { return errors::Error::New("decrypt file: bad block"); },
       "decrypt record: decrypt file: bad block", 1},
      {"decryption throws", Lookup(),
       []() -> errors::Result<std::string> { throw std::runtime_error("out of memory"); },
       "decrypt record: decrypt file: out of memory", 1},
      {"lookup throws", throwingLookup, [] { return std::string("x"); },
       "decrypt record: decrypt file: lookup exploded", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto started =
        PendingDecryption::Start(c.lookup, [&](const aes::Encrypter&, const FileProgress&) {
          ++calls;
          return c.decrypt();
        });
    ASSERT_TRUE(started.ok());
    (*started)->download().Finish();
    auto result = (*started)->Wait();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), c.want);
    EXPECT_EQ(calls, c.want_decrypt_calls);
    // Waiting again gives the same answer.
    EXPECT_EQ((*started)->Wait().error().text(), c.want);
  }
}

// A download that never reports its end (its writer failed before starting) does not leave the
// decryption waiting forever: dropping the pending decryption ends it.
TEST_F(PendingDecryptionTest, DroppingItEndsADecryptionWaitingForAnAbandonedDownload) {
  auto seen = std::make_shared<std::string>();
  auto started = PendingDecryption::Start(
      Lookup(),
      [seen](const aes::Encrypter&, const FileProgress& download) -> errors::Result<std::string> {
        errors::Error err = download.WaitStarted();
        *seen = !err.ok() ? err.text() : "started";
        return err;
      });
  ASSERT_TRUE(started.ok());
  started->reset();
  EXPECT_EQ(*seen, "download abandoned");
}

}  // namespace
}  // namespace rc::services
