/*
 * Checks what a child gets from its parent and what happens when it can't start or its parent
 * dies. The fake program writes its arguments, descriptors or environment to files, which the
 * tests read back after Run returns. The last test uses a real shell and a forked copy of this
 * process in the role of the service.
 */
#include "platform/libs/process/run.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/libs/process/fake_program_for_test.h"

namespace rc::process {
namespace {

using testing::ExpectNoChildren;

// The fake is named after ffmpeg, the program this library was written for.
class RunTest : public testing::FakeProgramTest {
 protected:
  RunTest() : FakeProgramTest("ffmpeg") {}
};

TEST_F(RunTest, PassesArgumentsUnchangedWithoutShell) {
  // Quotes, spaces, a variable, backquotes, an empty argument and a tab: a shell on the way would
  // split, expand or drop some of these.
  Argv cmd = {"ffmpeg", "-i", "a b 'c' \"d\" $HOME `id` ;|&*?", "", "-y", "\\x\ty"};
  EXPECT_TRUE(process::Run(cmd).ok());
  EXPECT_EQ(LastArgs(), (std::vector<std::string>(cmd.begin() + 1, cmd.end())));
  ExpectNoChildren();
}

TEST_F(RunTest, ChildGetsNullStdioAndNoOtherDescriptors) {
  // Exec alone would keep this descriptor open in the child, so only the closing done between fork
  // and exec can remove it.
  int leak = open("/dev/zero", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leak, 3);
  Set("FAKE_FFMPEG_FDS", Path("fds"));
  Set("FAKE_FFMPEG_LEAK_FD", std::to_string(leak));
  EXPECT_TRUE(process::Run({"ffmpeg"}).ok());
  close(leak);
  EXPECT_EQ(ReadFile(Path("fds")), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(RunTest, ChildEnvironmentHoldsOnlyThePathAndTheLocale) {
  // Secrets of the service's own environment must not reach the child.
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  // Keeps unset apart from empty, so that the restore below can unset a variable that was not
  // there before.
  std::vector<Saved> saved;
  for (const char* name :
       {"S3_SECRET_KEY", "S3_OLD_SECRET_KEY", "CONSUL_TOKEN", "LANG", "LC_ALL"}) {
    const char* v = getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  setenv("S3_SECRET_KEY", "s3-secret", 1);
  setenv("S3_OLD_SECRET_KEY", "old-secret", 1);
  setenv("CONSUL_TOKEN", "consul-secret", 1);
  setenv("LANG", "C.UTF-8", 1);
  setenv("LC_ALL", "C", 1);
  Set("FAKE_FFMPEG_ENV", Path("env"));
  EXPECT_TRUE(process::Run({"ffmpeg"}).ok());
  for (const auto& s : saved) {
    if (s.value) {
      setenv(s.name, s.value->c_str(), 1);
    } else {
      unsetenv(s.name);
    }
  }
  std::vector<std::string> env;
  std::string all = ReadFile(Path("env"));
  // Entries end with a NUL byte: "A=1\0B=2\0" gives two. The search for "secret" further down
  // looks at the raw text, so it also covers anything this split leaves out.
  for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
    env.push_back(all.substr(start, end - start));
  }
  // The comparison is exact, order included: the child's environment is built as PATH, LANG,
  // LC_ALL.
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=" + std::string(getenv("PATH")), "LANG=C.UTF-8",
                                           "LC_ALL=C"}));
  EXPECT_EQ(all.find("secret"), std::string::npos);
}

TEST_F(RunTest, StartFailures) {
  EXPECT_EQ(process::Run({"no-such-ffmpeg-program"}).text(),
            "exec: \"no-such-ffmpeg-program\": executable file not found in $PATH");
  std::filesystem::create_directory(dir_ / "noexec");
  // A new file gets no execute permission. With PATH reduced to this directory, the lookup finds
  // the name, can't use it, and reports the denial instead of "not found".
  std::ofstream(dir_ / "noexec" / "ffmpeg") << "#!/bin/sh\nexit 0\n";
  setenv("PATH", Path("noexec").c_str(), 1);
  EXPECT_EQ(process::Run({"ffmpeg"}).text(), "exec: \"ffmpeg\": permission denied");
  EXPECT_EQ(process::Run({}).text(), "exec: no command");
  ExpectNoChildren();
}

TEST_F(RunTest, ChildIsKilledWhenTheServiceDies) {
  // As a subreaper this test inherits the orphan and learns how it ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string pid_file = Path("child.pid");
  pid_t service = fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    // Killed before it returns: its outcome is never read.
    (void)process::Run({"sh", "-c", "echo $$ > '" + pid_file + "'; exec sleep 60"});
    _exit(0);
  }
  pid_t child = 0;
  for (int i = 0; i < 500 && child == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = ReadFile(pid_file);
    // The newline shows that the whole number has been written; a partial read could give a wrong
    // id. The loop gives up after about 5 seconds.
    if (!text.empty() && text.back() == '\n') child = std::stoi(text);
  }
  ASSERT_GT(child, 0);
  ASSERT_EQ(::kill(service, SIGKILL), 0);  // as an OOM kill or a crash would
  ASSERT_EQ(::waitpid(service, nullptr, 0), service);
  int status = 0;
  // Works only because the orphan was handed to this process; waitpid fails for a process that is
  // not its child. A sleep that ended normally would show exit status 0 here, not SIGKILL.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ExpectNoChildren();
}

}  // namespace
}  // namespace rc::process
