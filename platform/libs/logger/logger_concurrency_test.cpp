// Many threads log through the real standard-error sink into a pipe; every record must arrive
// whole. Records are larger than the pipe's atomic write size, so the kernel alone would split
// them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/libs/logger/logger.h"

namespace rc::logger {
namespace {

TEST(LoggerConcurrency, RecordsFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kRecordsPerThread = 200;
  const std::string payload(6000, 'x');  // > PIPE_BUF (4096)

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  std::string output;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, static_cast<size_t>(n));
    }
  });
  ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
  close(fds[1]);

  Config cfg;
  cfg.Encoding = "json";
  cfg.NodeID = "n";
  auto built = NewLogger(cfg);
  ASSERT_TRUE(built.ok());
  const SugaredLogger log(built->BaseLogger());
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const SugaredLogger mine = log.With({{"thread", t}});
      for (int i = 0; i < kRecordsPerThread; ++i) {
        if (i % 2 == 0) {
          mine.Infof("{} {}", i, payload);
        } else {
          mine.Named("odd").Error(std::to_string(i) + " " + payload);  // with a stack trace
        }
      }
    });
  }
  for (auto& w : writers) w.join();

  dup2(saved, STDERR_FILENO);  // closes the last write end: the reader sees end of file
  close(saved);
  reader.join();
  close(fds[0]);

  std::map<int, int> next_index;
  size_t lines = 0;
  for (size_t start = 0; start < output.size();) {
    const size_t end = output.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated record";
    const auto j = nlohmann::json::parse(output.substr(start, end - start), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "record " << lines << " is not JSON";
    const int thread = j["thread"];
    const std::string msg = j["msg"];
    // Each thread's records arrive complete and in its own order.
    EXPECT_EQ(msg, std::to_string(next_index[thread]) + " " + payload);
    ++next_index[thread];
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kRecordsPerThread));
}

}  // namespace
}  // namespace rc::logger
