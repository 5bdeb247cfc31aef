/*
 * Runs Jail operations on a real temporary tree and checks results, error texts and modes. The
 * fixture gives each case a fresh root and a sibling directory with one file; cases plant links or
 * odd files in the root, call the jail, and compare the sibling with its initial state. The TEST_P
 * cases run once per resolver, so openat2 and the component walk must agree down to the wording.
 * Where the kernel lacks openat2, both runs take the walk. The plain tests at the end need no
 * fixture.
 */
#include "platform/libs/posix/jail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/libs/posix/jail_for_test.h"

namespace rc::posix {
namespace {

namespace fs = std::filesystem;

using testing::JailTest;

TEST_P(JailTest, APlantedFileLinkIsNeverFollowed) {
  Jail jail = MakeJail();
  fs::create_directories(root_ + "/x/a");
  fs::create_symlink(outside_ + "/keep.txt", root_ + "/x/a/rec.ts");
  const std::string path = root_ + "/x/a/rec.ts";

  // The exclusive create sees the link as an existing file; the second open, with O_NOFOLLOW, is
  // what yields this error.
  auto created = jail.OpenFile(path, OpenMode::kCreate);
  ASSERT_FALSE(created.ok());
  ExpectSymlinkError(created.error(), "create");
  EXPECT_EQ(created.error().text(),
            "open " + path + ": symbolic link not followed in the working directory");
  ExpectSymlinkError(jail.OpenFile(path, OpenMode::kRead).error(), "read");
  ExpectSymlinkError(jail.CheckWritable(path), "check");
  ExpectSymlinkError(jail.MakePrivate(path), "chmod");
  ExpectOutsideUntouched();

  // Removing the link removes the link only.
  EXPECT_TRUE(jail.Unlink(path).ok());
  // symlink_status looks at the link itself. A plain exists would follow it and take a dangling
  // link for a removed one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  ExpectOutsideUntouched();
}

TEST_P(JailTest, APlantedDirectoryLinkIsNeverFollowed) {
  Jail jail = MakeJail();
  fs::create_symlink(outside_, root_ + "/y");
  fs::create_directories(root_ + "/z");
  fs::create_symlink(outside_, root_ + "/z/deep");  // a link further down the path

  // The link is in turn the last directory, one level above it, and two levels above it inside a
  // real directory.
  for (const std::string& dir : {root_ + "/y", root_ + "/y/a", root_ + "/z/deep/a/b"}) {
    ExpectSymlinkError(jail.MkdirAll(dir), "mkdir " + dir);
    ExpectSymlinkError(jail.OpenFile(dir + "/rec.ts", OpenMode::kCreate).error(),
                       "create in " + dir);
    ExpectSymlinkError(jail.OpenFile(dir + "/keep.txt", OpenMode::kRead).error(), "read in " + dir);
    // Were the link followed, the first round would delete the real keep.txt. In the other two the
    // directory behind the link does not exist, and the call would return success as for a missing
    // file.
    ExpectSymlinkError(jail.Unlink(dir + "/keep.txt"), "unlink in " + dir);
    ExpectSymlinkError(jail.RemoveAll(dir + "/keep.txt"), "remove in " + dir);
  }
  ExpectSymlinkError(jail.RemoveDirIfEmpty(root_ + "/y"), "rmdir-if-empty");
  // Asks for a name below the link, because the link error arises for directories on the way.
  // Rmdir of the link itself would fail as not a directory.
  ExpectSymlinkError(jail.Rmdir(root_ + "/y/a"), "rmdir");
  ExpectOutsideUntouched();

  // Removing a tree that holds links removes the links, not what they point at.
  EXPECT_TRUE(jail.RemoveAll(root_ + "/z").ok());
  // Here the link is the last name, not a step on the way, so it is removed like a file.
  EXPECT_TRUE(jail.RemoveAll(root_ + "/y").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/y")));
  EXPECT_FALSE(fs::exists(root_ + "/z"));
  ExpectOutsideUntouched();
}

TEST_P(JailTest, EverythingMadeIsPrivateWhateverTheUmask) {
  // 022 is a common umask, 0 strips nothing, and 0277 takes the owner's write bit: without the
  // later fchmod, directories would end as 0500 and the file as 0400.
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    // MkdirAll leaves the mode of existing directories alone, so the root has to be made anew in
    // each round.
    fs::remove_all(root_);
    // The umask belongs to the whole process. It is restored before the first ASSERT, which would
    // leave the function on failure and keep the mask for later tests.
    mode_t old = ::umask(mask);
    Jail jail = MakeJail();
    errors::Error made = jail.MkdirAll(root_ + "/A/B");
    auto file = jail.OpenFile(root_ + "/A/B/rec.ts", OpenMode::kCreate);
    ::umask(old);
    ASSERT_TRUE(made.ok()) << made.text();
    ASSERT_TRUE(file.ok()) << file.error().text();
    EXPECT_EQ(Mode(root_), 0700u);
    EXPECT_EQ(Mode(root_ + "/A"), 0700u);
    EXPECT_EQ(Mode(root_ + "/A/B"), 0700u);
    EXPECT_EQ(Mode(root_ + "/A/B/rec.ts"), 0600u);
  }

  // A file another program made with the umask's mode is made private afterwards; an existing
  // file that is truncated becomes private too.
  Jail jail = MakeJail();
  Write(root_ + "/A/B/rec.mp4", "converted");
  // Set explicitly so that the starting mode does not depend on the umask of the test run.
  fs::permissions(root_ + "/A/B/rec.mp4", fs::perms(0644));
  EXPECT_TRUE(jail.MakePrivate(root_ + "/A/B/rec.mp4").ok());
  EXPECT_EQ(Mode(root_ + "/A/B/rec.mp4"), 0600u);
  Write(root_ + "/A/B/old.ts", "old");
  fs::permissions(root_ + "/A/B/old.ts", fs::perms(0644));
  ASSERT_TRUE(jail.OpenFile(root_ + "/A/B/old.ts", OpenMode::kCreate).ok());
  EXPECT_EQ(Mode(root_ + "/A/B/old.ts"), 0600u);
  EXPECT_EQ(fs::file_size(root_ + "/A/B/old.ts"), 0u);
}

TEST_P(JailTest, OnlyRegularFilesOfTheirOwnAreOpened) {
  Jail jail = MakeJail();
  fs::create_directories(root_ + "/A");
  // A hard link to an outside file would otherwise be truncated.
  ASSERT_EQ(::link((outside_ + "/keep.txt").c_str(), (root_ + "/A/rec.ts").c_str()), 0);
  // Both names share one inode, so its link count is 2. A truncation would show in the outside
  // file, which is read again below.
  auto linked = jail.OpenFile(root_ + "/A/rec.ts", OpenMode::kCreate);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().text(), "open " + root_ + "/A/rec.ts: file has other links");
  EXPECT_FALSE(jail.CheckWritable(root_ + "/A/rec.ts").ok());
  ExpectOutsideUntouched();

  // A FIFO would block a reader forever.
  ASSERT_EQ(::mkfifo((root_ + "/A/fifo.mp4").c_str(), 0600), 0);
  // No writer exists, so an open without O_NONBLOCK would hang the test here.
  auto fifo = jail.OpenFile(root_ + "/A/fifo.mp4", OpenMode::kRead);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().text(), "open " + root_ + "/A/fifo.mp4: not a regular file");
  EXPECT_FALSE(jail.OpenFile(root_ + "/A/fifo.mp4", OpenMode::kCreate).ok());

  // What lies in the way of a directory is named.
  Write(root_ + "/F", "x");
  // The error names F, the component in the way, and not the requested F/G.
  EXPECT_EQ(jail.MkdirAll(root_ + "/F/G").text(), "mkdir " + root_ + "/F: not a directory");
  EXPECT_TRUE(jail.CheckWritable(root_ + "/A/missing.mp4").ok()) << "a missing file is fine";
}

TEST_P(JailTest, RemoveDirIfEmpty) {
  Jail jail = MakeJail();
  // A missing directory is an error here, while Rmdir and RemoveAll accept one.
  EXPECT_EQ(jail.RemoveDirIfEmpty(root_ + "/none").text(),
            "open " + root_ + "/none: no such file or directory");
  Write(root_ + "/full/x", "x");
  // Success does not mean removal: a directory with entries is left alone without an error, hence
  // the check that x still exists.
  EXPECT_TRUE(jail.RemoveDirIfEmpty(root_ + "/full").ok());
  EXPECT_TRUE(fs::exists(root_ + "/full/x"));
  fs::create_directories(root_ + "/empty");
  EXPECT_TRUE(jail.RemoveDirIfEmpty(root_ + "/empty").ok());
  EXPECT_FALSE(fs::exists(root_ + "/empty"));
}

TEST_P(JailTest, PathsOutsideTheRootAreRefused) {
  Jail jail = MakeJail();
  // The second path shares the text "records" with the root, so a bare prefix comparison would let
  // it in. The third begins with the root and leaves it through "..".
  for (const std::string& path :
       {outside_ + "/keep.txt", tmp_ + "/records-other/x", root_ + "/../outside/keep.txt"}) {
    auto opened = jail.OpenFile(path, OpenMode::kRead);
    ASSERT_FALSE(opened.ok()) << path;
    EXPECT_NE(opened.error().text().find("outside the working directory"), std::string::npos)
        << path;
    // Unlink accepts missing files, so a failure shows that the path itself was refused.
    EXPECT_FALSE(jail.Unlink(path).ok()) << path;
    EXPECT_FALSE(jail.RemoveAll(path).ok()) << path;
  }
  ExpectOutsideUntouched();
}

TEST_P(JailTest, ARootThatIsMissingIsMadeAndAMissingFileIsNamed) {
  fs::remove_all(root_);
  Jail jail = MakeJail();
  // The open of the root is what fails here, yet the text names the requested file.
  EXPECT_EQ(jail.OpenFile(root_ + "/A/rec.ts", OpenMode::kRead).error().text(),
            "open " + root_ + "/A/rec.ts: no such file or directory");
  EXPECT_TRUE(jail.Unlink(root_ + "/A/rec.ts").ok()) << "nothing there is no error";
  EXPECT_TRUE(jail.RemoveAll(root_ + "/A").ok());
  // Has to come before the create below, since OpenFile makes no directories.
  ASSERT_TRUE(jail.MkdirAll(root_ + "/A").ok());
  EXPECT_EQ(Mode(root_), 0700u);
  auto file = jail.OpenFile(root_ + "/A/rec.ts", OpenMode::kCreate);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(::write(file->get(), "abc", 3), 3);
  EXPECT_EQ(Read(root_ + "/A/rec.ts"), "abc");
}

INSTANTIATE_TEST_SUITE_P(Resolvers, JailTest,
                         ::testing::Values(Jail::Resolver::kBest, Jail::Resolver::kWalk),
                         [](const auto& info) {
                           // Becomes the end of the test name, as in
                           // Resolvers/JailTest.RemoveDirIfEmpty/Walk.
                           return info.param == Jail::Resolver::kBest ? "Best" : "Walk";
                         });

TEST(CheckWorkingDirectoryTest, RefusesDirectoriesOthersCouldWriteTo) {
  char tmpl[] = "/tmp/rc-jail-check-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string quoted = "working directory \"" + dir + "\"";
  EXPECT_TRUE(CheckWorkingDirectory(dir + "/missing").ok()) << "the service makes a missing one";
  // 0720 and 0702 each set a single forbidden bit; 01777 shows that the sticky bit is no excuse.
  struct Case {
    unsigned mode;
    std::string want;  // empty: accepted
  } cases[] = {
      {0700, ""},
      {0755, ""},
      {0720, quoted + " is writable by group or others (mode 0720)"},
      {0702, quoted + " is writable by group or others (mode 0702)"},
      {01777, quoted + " is writable by group or others (mode 1777)"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    EXPECT_EQ(CheckWorkingDirectory(dir).text(), c.want) << std::oct << c.mode;
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  std::ofstream(dir + "/file") << "x";
  EXPECT_EQ(CheckWorkingDirectory(dir + "/file").text(),
            "working directory \"" + dir + "/file\" is not a directory");
  // Changing the owner takes privilege, so an ordinary user skips this part. A gid of -1 leaves
  // the group as it is.
  if (::chown(dir.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0) {
    EXPECT_EQ(CheckWorkingDirectory(dir).text(),
              quoted + " is owned by uid " + std::to_string(::geteuid() + 1) +
                  ", not by the service's uid " + std::to_string(::geteuid()));
  }
  fs::remove_all(dir);
}

TEST(JailResolverTest, WalkNeverUsesOpenat2) {
  // kWalk is answered before the shared flag is read, so this holds on any kernel and in any test
  // order.
  EXPECT_FALSE(Jail("/tmp", Jail::Resolver::kWalk).UsesOpenat2());
  // Informative: which lookup the kernel here gives the service.
  std::cout << "openat2: " << (Jail("/tmp").UsesOpenat2() ? "yes" : "no") << "\n";
}

}  // namespace
}  // namespace rc::posix
