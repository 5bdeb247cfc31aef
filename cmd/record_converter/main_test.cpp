// Runs the built record_converter and checks its exit status and exact output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace rc {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The build tree's locations come from the test environment, or else from the build.
    const char* bin = std::getenv("RC_BINARY_DIR");
    const char* src = std::getenv("RC_SOURCE_DIR");
    binary_ =
        bin ? std::string(bin) + "/cmd/record_converter/record_converter" : RC_RECORD_CONVERTER;
    source_dir_ = src ? src : RC_SOURCE_TREE;
    char tmpl[] = "/tmp/main_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const char* f : {"/out", "/err", "/app.env"}) std::remove((dir_ + f).c_str());
    ::rmdir(dir_.c_str());
  }

  // Runs the binary with exactly the given environment entries.
  Outcome Run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv{binary_.data()};
    std::vector<std::string> a = args, e = env;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(e.size() + 1);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string out = dir_ + "/out", err = dir_ + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    Outcome o;
    int rc = posix_spawn(&pid, binary_.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "spawn " << binary_;
    if (rc != 0) return o;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    o.out = Slurp(out);
    o.err = Slurp(err);
    return o;
  }

  std::string WriteEnvFile(const std::string& text) {
    std::string path = dir_ + "/app.env";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string Usage() const {
    return "Usage of " + binary_ + ":\n  -env string\n    \tenv for use\n";
  }
  std::string Example() const { return source_dir_ + "/deploy/example.env"; }

  std::string binary_, source_dir_, dir_;
};

// "YYYY/MM/DD HH:MM:SS <message>\n"
::testing::AssertionResult IsPlainLogLine(const std::string& text, const std::string& message) {
  static const std::regex kPrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  if (text.size() > 20 &&
      std::regex_search(text.cbegin(), text.cbegin() + 20, m, kPrefix,
                        std::regex_constants::match_continuous) &&
      text.substr(20) == message + "\n") {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got: " << text;
}

TEST_F(MainTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string complaint;
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"-env"}, 2, "flag needs an argument: -env\n"},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args, {});
    EXPECT_EQ(o.status, c.status) << c.args[0];
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.complaint + Usage());
  }
}

TEST_F(MainTest, EnvFileFailuresExit255) {
  Outcome missing = Run({"-env", dir_ + "/none.env"}, {});
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.out, "env is used " + dir_ + "/none.env\nenv replace err open " + dir_ +
                             "/none.env: no such file or directory\n");
  EXPECT_EQ(missing.err, "");

  const std::string path = WriteEnvFile("NET_INTERFACE_NAME=lo\nBAD-NAME=1\n");
  Outcome bad = Run({"-env=" + path}, {});
  EXPECT_EQ(bad.status, 255);
  EXPECT_EQ(bad.out,
            "env is used " + path +
                "\nenv replace err unexpected character \"-\" in variable name on line 2\n");
}

// Hostile env files: bounded work, exit 255, and no value of the file in the output.
TEST_F(MainTest, EnvFileLimitsAndSecretsExit255) {
  // Each line 16 references to the line before: V5 would be 16 MiB, V6 256 MiB and so on.
  std::string growing = "V0=0123456789abcdef\n";
  for (int i = 1; i < 12; ++i) {
    growing += "V" + std::to_string(i) + "=";
    for (int j = 0; j < 16; ++j) growing += "$V" + std::to_string(i - 1);
    growing += "\n";
  }
  std::string path = WriteEnvFile(growing);
  Outcome grow = Run({"-env", path}, {});
  EXPECT_EQ(grow.status, 255);
  EXPECT_EQ(grow.out, "env is used " + path +
                          "\nenv replace err value of \"V5\" on line 6 longer than 1048576 bytes "
                          "after expansion\n");
  EXPECT_EQ(grow.err, "");

  Outcome zero = Run({"-env", "/dev/zero"}, {});
  EXPECT_EQ(zero.status, 255);
  EXPECT_EQ(zero.out,
            "env is used /dev/zero\nenv replace err read /dev/zero: file larger than "
            "1048576 bytes\n");

  path = WriteEnvFile("NET_INTERFACE_NAME=lo\nS3_SECRET_KEY=\"hunter2-do-not-print\n");
  Outcome secret = Run({"-env", path}, {});
  EXPECT_EQ(secret.status, 255);
  EXPECT_EQ(secret.out, "env is used " + path +
                            "\nenv replace err unterminated quoted value of \"S3_SECRET_KEY\" on "
                            "line 2\n");
  EXPECT_EQ(secret.err, "");
}

TEST_F(MainTest, ConfigErrorsExit1) {
  Outcome none = Run({}, {});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(IsPlainLogLine(none.err,
                             "config error: config error: env: required environment variable "
                             "\"NET_INTERFACE_NAME\" is not set"));

  Outcome kms = Run({"-env", Example()}, {"SUPPORT_ENCRYPTED_RECORDS=true"});
  EXPECT_EQ(kms.status, 1);
  EXPECT_EQ(kms.out, "env is used " + Example() + "\n");
  EXPECT_TRUE(IsPlainLogLine(
      kms.err, "config error: kms addresses are empty: check config or disable encryption"));
}

TEST_F(MainTest, InterfaceErrorsExit1) {
  Outcome absent =
      Run({"--env", Example()}, {"NET_INTERFACE_NAME=nope0", "LARQ_RECORD_CONVERTER_VERSION=v9"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.out, "env is used " + Example() + "\nService version: v9\n");
  EXPECT_TRUE(
      IsPlainLogLine(absent.err, "Network interface error: no ipv4 found on nope0 interface"));

  Outcome index = Run({"-env", Example()}, {"NET_INTERFACE_ADDR_INDEX=1000"});
  EXPECT_EQ(index.status, 1);
  EXPECT_NE(index.err.find(
                " Network interface error: address index 1000 out of range: interface lo has "),
            std::string::npos)
      << index.err;
}

TEST_F(MainTest, StartsWithExampleEnvAndEnvironmentWins) {
  // An empty value in the environment beats the file's value too. The application then starts
  // and stops at its S3 check: nothing listens on the storage address given here.
  Outcome o =
      Run({"-env", Example()}, {"LARQ_RECORD_CONVERTER_VERSION=", "S3_API_URL=127.0.0.1:1"});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out, "env is used " + Example() + "\nService version: \n");
  EXPECT_NE(o.err.find(" Service start error: app - Run - can't connect to s3: make s3 client: "
                       "check bucket exists: HEAD http://127.0.0.1:1/records"),
            std::string::npos)
      << o.err;
}

}  // namespace
}  // namespace rc
