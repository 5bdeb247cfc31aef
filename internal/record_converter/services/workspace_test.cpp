#include "internal/record_converter/services/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/libs/posix/fsops.h"
#include "platform/libs/posix/jail_for_test.h"

namespace rc::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rc-workspace-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ + "/records";
  }
  void TearDown() override { fs::remove_all(tmp_); }

  static void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }

  std::string tmp_;
  std::string root_;
};

TEST_F(WorkspaceTest, SameDirectoryAndStemWaitsForTheFirstReservation) {
  Workspace ws(root_);
  auto first = ws.Reserve(root_ + "/A/B", "rec");
  ASSERT_TRUE(first.ok());

  // Another stem in the same directory, and the same stem elsewhere, go ahead at once.
  auto other_stem = ws.Reserve(root_ + "/A/B", "talk");
  ASSERT_TRUE(other_stem.ok());
  auto other_dir = ws.Reserve(root_ + "/A/C", "rec");
  ASSERT_TRUE(other_dir.ok());

  std::atomic<bool> got{false};
  auto second = std::async(std::launch::async, [&] {
    auto r = ws.Reserve(root_ + "//A/./B/", "rec");  // the same directory, spelled differently
    got = true;
    return r.ok();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.load()) << "the second task must wait while the first holds its files";
  first->reset();
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(got.load());
}

TEST_F(WorkspaceTest, CreateTaskDirectoryMakesParentsAndReportsWhatIsInTheWay) {
  Workspace ws(root_);
  auto r = ws.Reserve(root_ + "/A/B/C", "rec");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(ws.CreateTaskDirectory(**r).ok());
  EXPECT_TRUE(fs::is_directory(root_ + "/A/B/C"));
  EXPECT_TRUE(ws.CreateTaskDirectory(**r).ok()) << "an existing directory is fine";

  Touch(root_ + "/F");
  auto blocked = ws.Reserve(root_ + "/F/G", "rec");
  ASSERT_TRUE(blocked.ok());
  EXPECT_EQ(ws.CreateTaskDirectory(**blocked).text(), "mkdir " + root_ + "/F: not a directory");
}

TEST_F(WorkspaceTest, IfUnusedSparesDirectoriesOfOtherTasksInFlight) {
  Workspace ws(root_);
  auto mine = ws.Reserve(root_ + "/A/B", "rec");
  auto theirs = ws.Reserve(root_ + "/A/B/C", "rec");
  ASSERT_TRUE(mine.ok());
  ASSERT_TRUE(theirs.ok());
  int runs = 0;
  EXPECT_FALSE(ws.IfUnused(mine->get(), root_ + "/A/B", [&] { ++runs; }));
  EXPECT_FALSE(ws.IfUnused(mine->get(), root_ + "/A", [&] { ++runs; }));
  EXPECT_EQ(runs, 0);
  // A sibling directory with a common prefix is not inside.
  EXPECT_TRUE(ws.IfUnused(mine->get(), root_ + "/A/B/Cx", [&] { ++runs; }));
  theirs->reset();
  EXPECT_TRUE(ws.IfUnused(mine->get(), root_ + "/A/B", [&] { ++runs; }));
  EXPECT_EQ(runs, 2);
}

TEST_F(WorkspaceTest, RemoveOwnFilesLeavesOtherFilesAndPrunesEmptyDirectories) {
  Workspace ws(root_);
  auto mine = ws.Reserve(root_ + "/A/B/C/D", "rec");
  auto theirs = ws.Reserve(root_ + "/A/B", "talk");
  ASSERT_TRUE(mine.ok());
  ASSERT_TRUE(theirs.ok());
  ASSERT_TRUE(ws.CreateTaskDirectory(**mine).ok());
  for (const char* f : {"/A/B/C/D/rec.webm", "/A/B/C/D/rec.mp4"}) {
    Touch(root_ + f);
    (*mine)->AddFile(root_ + f);
  }
  (*mine)->AddFile(root_ + "/A/B/C/D/rec.mp4.enc");  // never written: no error
  Touch(root_ + "/A/B/talk.ogg");

  EXPECT_TRUE(ws.RemoveOwnFiles(**mine, root_ + "/A/B").ok());
  EXPECT_FALSE(fs::exists(root_ + "/A/B/C")) << "empty directories below the bound go";
  EXPECT_TRUE(fs::exists(root_ + "/A/B/talk.ogg"));
  EXPECT_TRUE(fs::is_directory(root_ + "/A/B"));
}

TEST_F(WorkspaceTest, RemoveOwnFilesKeepsADirectoryAnotherTaskHasReservedButNotYetCreated) {
  Workspace ws(root_);
  auto mine = ws.Reserve(root_ + "/A/B/C", "rec");
  auto theirs = ws.Reserve(root_ + "/A/B/C", "talk");
  ASSERT_TRUE(mine.ok());
  ASSERT_TRUE(theirs.ok());
  ASSERT_TRUE(ws.CreateTaskDirectory(**mine).ok());
  Touch(root_ + "/A/B/C/rec.ts");
  (*mine)->AddFile(root_ + "/A/B/C/rec.ts");
  EXPECT_TRUE(ws.RemoveOwnFiles(**mine, root_ + "/A/B").ok());
  EXPECT_TRUE(fs::is_directory(root_ + "/A/B/C"));
  EXPECT_FALSE(fs::exists(root_ + "/A/B/C/rec.ts"));
}

TEST_F(WorkspaceTest, CloseAndRemoveAllRemovesTheRootAndStopsAllCreation) {
  Workspace ws(root_);
  auto holder = ws.Reserve(root_ + "/A/B", "rec");
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(ws.CreateTaskDirectory(**holder).ok());
  Touch(root_ + "/A/B/rec.ts");

  auto waiting = std::async(std::launch::async, [&] { return ws.Reserve(root_ + "/A/B", "rec"); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ws.CloseAndRemoveAll().ok());
  EXPECT_FALSE(fs::exists(root_));
  auto woken = waiting.get();
  EXPECT_EQ(woken.error().text(), "working directory is being removed");

  // A task that was already running can no longer bring the directory back.
  EXPECT_EQ(ws.CreateTaskDirectory(**holder).text(), "working directory is being removed");
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_FALSE(ws.Reserve(root_ + "/X", "y").ok());
  EXPECT_TRUE(ws.CloseAndRemoveAll().ok()) << "a missing root is no error";
}

TEST_F(WorkspaceTest, RemovalNeverFollowsSymbolicLinksOutOfTheRoot) {
  std::string outside = tmp_ + "/outside";
  Touch(outside + "/keep.txt");
  fs::create_directories(root_ + "/A");
  fs::create_symlink(outside, root_ + "/A/link");
  Workspace ws(root_);
  EXPECT_TRUE(ws.CloseAndRemoveAll().ok());
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
}

TEST_F(WorkspaceTest, RefusesToRemoveTheFileSystemRootOrTheCurrentDirectory) {
  for (const char* root : {"/", ".", "", "./"}) {
    Workspace ws(root);
    EXPECT_NE(ws.CloseAndRemoveAll().text().find("refusing to remove working directory"),
              std::string::npos)
        << root;
  }
}

TEST_F(WorkspaceTest, RemoveAllReportsTheFailingPath) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  Touch(root_ + "/A/B/x");
  ::chmod((root_ + "/A/B").c_str(), 0500);
  errors::Error err = posix::RemoveAll(root_ + "/A");
  ::chmod((root_ + "/A/B").c_str(), 0700);
  EXPECT_EQ(err.text(), "unlinkat " + root_ + "/A/B/x: permission denied");
}

// The workspace goes through its jail: what the jail refuses, the workspace never touches.
class WorkspaceJailTest : public posix::testing::JailTest {};

TEST_P(WorkspaceJailTest, AWorkspaceRemovesItsOwnFilesButNothingBehindALink) {
  Workspace ws(root_, GetParam());
  auto r = ws.Reserve(root_ + "/y/a", "rec");
  ASSERT_TRUE(r.ok());
  std::filesystem::create_symlink(outside_, root_ + "/y");
  ExpectSymlinkError(ws.CreateTaskDirectory(**r), "task directory");
  (*r)->AddFile(root_ + "/y/a/keep.txt");
  (*r)->AddFile(root_ + "/y/keep.txt");
  EXPECT_TRUE(ws.RemoveOwnFiles(**r, ws.root()).ok()) << "a file behind a link can't be the task's";
  ExpectOutsideUntouched();
}

INSTANTIATE_TEST_SUITE_P(Resolvers, WorkspaceJailTest,
                         ::testing::Values(posix::Jail::Resolver::kBest,
                                           posix::Jail::Resolver::kWalk),
                         posix::testing::ResolverName);

}  // namespace
}  // namespace rc::services
