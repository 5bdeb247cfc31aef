#include "tools/pkg/crypto/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/pkg/crypto/temp_dir_for_test.h"

namespace rc::crypto {
namespace {

namespace fs = std::filesystem;

// Streams with "+1" on every byte (encrypt) or "-1" (decrypt); fails once `fail_after` bytes
// passed.
class ShiftEncrypter : public ReaderEncrypter {
 public:
  explicit ShiftEncrypter(size_t fail_after = SIZE_MAX) : fail_after_(fail_after) {}
  errors::Error EncryptReader(Reader& source, Writer& sink) const override {
    return Run(source, sink, 1);
  }
  errors::Error DecryptReader(Reader& source, Writer& sink) const override {
    return Run(source, sink, -1);
  }

 private:
  errors::Error Run(Reader& source, Writer& sink, int delta) const {
    char buf[1000];
    size_t done = 0;
    for (;;) {
      auto n = source.Read(buf, sizeof buf);
      if (!n) return n.error();
      if (*n == 0) return {};
      if (done >= fail_after_) return errors::Error::New("shift failed");
      for (size_t i = 0; i < *n; ++i) buf[i] = static_cast<char>(buf[i] + delta);
      if (auto err = sink.Write(std::string_view(buf, *n)); !err.ok()) return err;
      done += *n;
    }
  }
  size_t fail_after_;
};

class FileTest : public crypto_testing::TempDirTest {};

TEST_F(FileTest, RoundTripReplacesExistingOutput) {
  std::string data(2500, 'a');
  Write(Path("in"), data);
  Write(Path("enc"), std::string(10000, 'z'));  // longer than the result: must be truncated
  ShiftEncrypter enc;
  ASSERT_TRUE(EncryptFile(enc, Path("in"), Path("enc")).ok());
  EXPECT_EQ(Read(Path("enc")), std::string(2500, 'b'));
  ASSERT_TRUE(DecryptFile(enc, Path("enc"), Path("out")).ok());
  EXPECT_EQ(Read(Path("out")), data);
}

TEST_F(FileTest, Errors) {
  ShiftEncrypter enc;
  auto err = EncryptFile(enc, Path("missing"), Path("out"));
  EXPECT_EQ(err.text(), "open input file: open " + Path("missing") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(Path("out")));

  Write(Path("in"), "abc");
  err = DecryptFile(enc, Path("in"), Path("nodir/out"));
  EXPECT_EQ(err.text(),
            "create output file: open " + Path("nodir/out") + ": no such file or directory");

  // A directory opens but can't be read: the read error comes back unchanged.
  err = EncryptFile(enc, dir_.string(), Path("out"));
  EXPECT_EQ(err.text(), "read " + dir_.string() + ": is a directory");

  // Failing part-way leaves what was written.
  Write(Path("big"), std::string(2500, 'a'));
  err = EncryptFile(ShiftEncrypter(1000), Path("big"), Path("partial"));
  EXPECT_EQ(err.text(), "shift failed");
  EXPECT_EQ(Read(Path("partial")), std::string(1000, 'b'));
}

TEST_F(FileTest, OutputIsPrivateWhateverTheUmaskAndNeverALinkTarget) {
  Write(Path("in"), "abc");
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    fs::remove(Path("out"));
    mode_t old = umask(mask);
    auto err = EncryptFile(ShiftEncrypter(), Path("in"), Path("out"));
    umask(old);
    ASSERT_TRUE(err.ok()) << err.text();
    struct stat st {};
    ASSERT_EQ(stat(Path("out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mask;
  }

  // A link planted in the output's place is not followed: its target keeps its contents.
  Write(Path("target"), "keep");
  fs::create_symlink(Path("target"), Path("link"));
  auto err = DecryptFile(ShiftEncrypter(), Path("in"), Path("link"));
  EXPECT_EQ(err.text(),
            "create output file: open " + Path("link") + ": too many levels of symbolic links");
  EXPECT_EQ(Read(Path("target")), "keep");
}

}  // namespace
}  // namespace rc::crypto
