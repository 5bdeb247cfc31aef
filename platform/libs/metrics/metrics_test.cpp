/*
 * Exercises the metrics registry through its text output: families are registered, values
 * recorded, and the result of Expose() is compared whole or searched line by line with Sample. The
 * tests fix the format, the label rules, the refusals and the bucket edges, then run recording
 * threads against a scraping one. The process families are checked by changing this very process
 * and reading the figures again. The last test hands an exposition to promtool and is skipped
 * where that is not installed. Each test has its own Registry, so family names need to be unique
 * only within a test.
 */
#include "platform/libs/metrics/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace rc::metrics {
namespace {
// promtool runs through the shell, on a fixed command line.
// NOLINTBEGIN(bugprone-command-processor)

// The value of the sample line that starts with series (name and labels exactly as exposed).
std::optional<std::string> Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The added space ends the series name: "busy" finds "busy -2", but neither a longer name that
    // begins with "busy" nor the "# HELP busy" line. The rest of the line is returned as text,
    // here "-2".
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  // No value at all, so that a missing series is not mistaken for one that stands at "0".
  return std::nullopt;
}

// Comparing the whole text also fixes what single lookups miss: families in the order they were
// registered, label values in the order they were declared, and a zero sample for each declared
// value that was never recorded.
TEST(RegistryTest, ExposesEveryKindInTheTextFormat) {
  Registry r;
  auto tasks = r.NewCounter("jobs_total", "Jobs by result.", {{"result", {"ok", "failed"}}});
  // The results are dereferenced further down, so a refused family has to end the test here.
  ASSERT_TRUE(tasks.ok()) << tasks.error().text();
  // The newline must come out escaped, or it would break the HELP line in two; the backslash is
  // doubled so that the escape stays unambiguous.
  auto busy = r.NewGauge("busy", "Busy workers.\nSecond line \\ here.");
  ASSERT_TRUE(busy.ok());
  // Label values are exposed between quotes, so the quote inside this one needs an escape as well.
  auto took =
      r.NewHistogram("took_seconds", "Time taken.", {0.5, 1, 2.5}, {{"kind", {"a", "b\"c"}}});
  ASSERT_TRUE(took.ok());
  // A function family has one fixed value per label and therefore a single sample. This value
  // covers the backslash and the newline inside a label.
  ASSERT_TRUE(r.NewFunc("info", "Build.", Type::kGauge, {{"version", "1.2\\3\n"}}, [] {
                 return 1.0;
               }).ok());

  (*tasks)->With({"failed"})->Inc(3);
  (*busy)->Only().Set(-2);
  Histogram* a = (*took)->With({"a"});
  // Buckets are cumulative: 0.1 and 0.5 count up to bound 0.5 (2), 0.75 joins at 1 (3), 2.0 at 2.5
  // (4) and 7.0 only at +Inf (5). The sum is 10.35.
  for (double v : {0.1, 0.5, 0.75, 2.0, 7.0}) a->Observe(v);

  EXPECT_EQ(r.Expose(),
            "# HELP jobs_total Jobs by result.\n"
            "# TYPE jobs_total counter\n"
            "jobs_total{result=\"ok\"} 0\n"
            "jobs_total{result=\"failed\"} 3\n"
            "# HELP busy Busy workers.\\nSecond line \\\\ here.\n"
            "# TYPE busy gauge\n"
            "busy -2\n"
            "# HELP took_seconds Time taken.\n"
            "# TYPE took_seconds histogram\n"
            "took_seconds_bucket{kind=\"a\",le=\"0.5\"} 2\n"
            "took_seconds_bucket{kind=\"a\",le=\"1\"} 3\n"
            "took_seconds_bucket{kind=\"a\",le=\"2.5\"} 4\n"
            "took_seconds_bucket{kind=\"a\",le=\"+Inf\"} 5\n"
            "took_seconds_sum{kind=\"a\"} 10.35\n"
            "took_seconds_count{kind=\"a\"} 5\n"
            "took_seconds_bucket{kind=\"b\\\"c\",le=\"0.5\"} 0\n"
            "took_seconds_bucket{kind=\"b\\\"c\",le=\"1\"} 0\n"
            "took_seconds_bucket{kind=\"b\\\"c\",le=\"2.5\"} 0\n"
            "took_seconds_bucket{kind=\"b\\\"c\",le=\"+Inf\"} 0\n"
            "took_seconds_sum{kind=\"b\\\"c\"} 0\n"
            "took_seconds_count{kind=\"b\\\"c\"} 0\n"
            "# HELP info Build.\n"
            "# TYPE info gauge\n"
            "info{version=\"1.2\\\\3\\n\"} 1\n");
}

// Two methods and three codes make 2 * 3 = 6 counters. Two of them get different counts, and two
// others that share a method or a code with them must still read 0, so a mixed-up label position
// would show.
TEST(RegistryTest, LabelCombinationsAreDistinctMetrics) {
  Registry r;
  auto calls =
      r.NewCounter("calls_total", "Calls.",
                   {{"method", {"Get", "Put"}}, {"code", {"OK", "UNAVAILABLE", "INTERNAL"}}});
  ASSERT_TRUE(calls.ok());
  (*calls)->With({"Put", "UNAVAILABLE"})->Inc();
  (*calls)->With({"Get", "INTERNAL"})->Inc(2);
  const std::string text = r.Expose();
  EXPECT_EQ(Sample(text, "calls_total{method=\"Put\",code=\"UNAVAILABLE\"}"), "1");
  EXPECT_EQ(Sample(text, "calls_total{method=\"Get\",code=\"INTERNAL\"}"), "2");
  EXPECT_EQ(Sample(text, "calls_total{method=\"Get\",code=\"UNAVAILABLE\"}"), "0");
  EXPECT_EQ(Sample(text, "calls_total{method=\"Put\",code=\"INTERNAL\"}"), "0");
  // Values outside the fixed sets, or the wrong number of them, reach no metric.
  EXPECT_EQ((*calls)->With({"Delete", "OK"}), nullptr);
  EXPECT_EQ((*calls)->With({"Get"}), nullptr);
  EXPECT_EQ((*calls)->With({"Get", "OK", "x"}), nullptr);
  // Values are matched with their case: "get" is not the declared "Get".
  EXPECT_EQ((*calls)->With({"get", "OK"}), nullptr);
}

// Each case tries to register one family that breaks a single rule, and returns true if it was
// refused. They share one registry, so a family accepted by mistake would also turn up in the
// final exposition.
TEST(RegistryTest, RefusesInvalidFamilies) {
  Registry r;
  // Gives the "name taken" cases something to collide with. They try a gauge and a function
  // against this counter, since a name is taken for every kind.
  ASSERT_TRUE(r.NewCounter("taken_total", "x").ok());
  struct Case {
    const char* what;
    std::function<bool()> fails;
  };
  const std::vector<Case> cases = {
      {"empty name", [&] { return !r.NewCounter("", "x").ok(); }},
      {"name with a dash", [&] { return !r.NewGauge("a-b", "x").ok(); }},
      {"name starting with a digit", [&] { return !r.NewGauge("1a", "x").ok(); }},
      {"name taken", [&] { return !r.NewGauge("taken_total", "x").ok(); }},
      {"name taken by a function",
       [&] { return !r.NewFunc("taken_total", "x", Type::kGauge, {}, [] { return 0.0; }).ok(); }},
      {"label name with a colon",
       [&] {
         // The family name is valid and unused here and in the cases below, which leaves the
         // labels, bounds or type as the reason for a refusal.
         return !r.NewCounter("c1", "x", {{"a:b", {"v"}}}).ok();
       }},
      {"reserved label name",
       [&] {
         // Prometheus reserves label names that start with two underscores for its own use.
         return !r.NewCounter("c2", "x", {{"__name", {"v"}}}).ok();
       }},
      {"label without values",
       [&] {
         return !r.NewCounter("c3", "x", {{"a", {}}}).ok();
       }},
      {"repeated value",
       [&] {
         // Two equal values would give two counters with the same series name.
         return !r.NewCounter("c4", "x", {{"a", {"v", "v"}}}).ok();
       }},
      {"repeated label",
       [&] {
         return !r.NewCounter("c5", "x", {{"a", {"v"}}, {"a", {"w"}}}).ok();
       }},
      {"histogram label le",
       [&] {
         // A histogram writes its bucket bounds under the label le itself.
         return !r.NewHistogram("h1", "x", {1}, {{"le", {"v"}}}).ok();
       }},
      {"falling bounds",
       [&] {
         return !r.NewHistogram("h2", "x", {2, 1}).ok();
       }},
      {"equal bounds",
       [&] {
         return !r.NewHistogram("h3", "x", {1, 1}).ok();
       }},
      {"infinite bound",
       [&] {
         // The +Inf bucket is added to every histogram anyway, so a bound of infinity would repeat
         // it.
         return !r.NewHistogram("h4", "x", {1, INFINITY}).ok();
       }},
      {"histogram function",
       [&] { return !r.NewFunc("f1", "x", Type::kHistogram, {}, [] { return 0.0; }).ok(); }},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.fails()) << c.what;
  // Nothing of the refused families was added.
  EXPECT_EQ(r.Expose(), "# HELP taken_total x\n# TYPE taken_total counter\ntaken_total 0\n");
}

TEST(RegistryTest, ValuesAndBucketEdges) {
  EXPECT_EQ(FormatValue(INFINITY), "+Inf");
  EXPECT_EQ(FormatValue(-INFINITY), "-Inf");
  EXPECT_EQ(FormatValue(std::nan("")), "NaN");
  // 0.005 has no exact binary form; the text must be the short decimal, not the digits of the
  // stored double.
  EXPECT_EQ(FormatValue(0.005), "0.005");
  EXPECT_EQ(FormatValue(300), "300");

  Registry r;
  auto h = r.NewHistogram("edge_seconds", "x", {1, 2});
  ASSERT_TRUE(h.ok());
  Histogram& m = (*h)->Only();
  m.Observe(1);             // a value equal to a bound counts in that bound's bucket
  m.Observe(std::nan(""));  // NaN lands in +Inf only
  Histogram::Snapshot s = m.Read();
  // Bounds 1 and 2 with +Inf make three cumulative buckets. The observed 1 counts in all three and
  // the NaN only in the last, hence 1, 1, 2.
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{1, 1, 2}));
  EXPECT_EQ(s.count, 2u);

  // A function that throws shows NaN and the exposition goes on.
  ASSERT_TRUE(r.NewFunc("broken", "x", Type::kGauge, {}, []() -> double {
                 throw std::runtime_error("no");
               }).ok());
  EXPECT_EQ(Sample(r.Expose(), "broken"), "NaN");
}

// Recording from many threads while another thread exposes: nothing lost, every snapshot of a
// histogram consistent in itself.
TEST(RegistryConcurrencyTest, RecordingAndExposingAtOnce) {
  Registry r;
  auto c = r.NewCounter("n_total", "x", {{"k", {"a", "b"}}});
  auto h = r.NewHistogram("d_seconds", "x", {0.5, 1.5});
  ASSERT_TRUE(c.ok() && h.ok());
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) {
      const std::string text = r.Expose();
      auto inf = Sample(text, "d_seconds_bucket{le=\"+Inf\"}");
      auto count = Sample(text, "d_seconds_count");
      // A failed ASSERT leaves only this lambda: the scraper ends, the workers run on and the
      // joins below still return.
      ASSERT_TRUE(inf && count);
      // Every observation belongs to the +Inf bucket, so within one exposition it must equal the
      // count, however many observations are under way.
      EXPECT_EQ(*inf, *count);
    }
  });
  std::vector<std::thread> workers;
  workers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads are starting; everything else is
    // shared by reference and outlives the joins.
    workers.emplace_back([&, t] {
      // Threads 0 and 2 share "a", 1 and 3 share "b", so each counter has two writers at once.
      Counter* mine = (*c)->With({t % 2 == 0 ? "a" : "b"});
      for (int i = 0; i < kEach; ++i) {
        mine->Inc();
        (*h)->Only().Observe(i % 2 == 0 ? 1.0 : 2.0);
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after the workers are joined, so that scraping overlaps the whole of the recording.
  // The final exposition then reads settled totals.
  done.store(true);
  scraper.join();
  const std::string text = r.Expose();
  EXPECT_EQ(Sample(text, "n_total{k=\"a\"}"), std::to_string(kThreads / 2 * kEach));
  EXPECT_EQ(Sample(text, "n_total{k=\"b\"}"), std::to_string(kThreads / 2 * kEach));
  // Even rounds observe 1.0, within bound 1.5, and odd ones 2.0, beyond it: half of 4 * 20000
  // observations, 40000.
  EXPECT_EQ(Sample(text, "d_seconds_bucket{le=\"1.5\"}"), std::to_string(kThreads * kEach / 2));
  EXPECT_EQ(Sample(text, "d_seconds_count"), std::to_string(kThreads * kEach));
  // Each pair of rounds adds 1 + 2 = 3, so 40000 pairs give 120000. These whole numbers are exact
  // in a double in whatever order they are added.
  EXPECT_EQ(Sample(text, "d_seconds_sum"), std::to_string(kThreads * kEach / 2 * 3));
}

TEST(ProcessFamiliesTest, FiguresOfThisProcess) {
  Registry r;
  ASSERT_TRUE(AddProcessFamilies(r).ok());
  // Exposes anew on each call, so calling it twice with one name measures a change. A missing
  // sample fails the test and becomes NaN, which then fails the comparisons too.
  auto value = [&](const char* name) {
    auto v = Sample(r.Expose(), name);
    EXPECT_TRUE(v) << name;
    return v ? std::stod(*v) : std::nan("");
  };
  const double fds = value("process_open_fds");
  int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(value("process_open_fds"), fds + 1);
  ::close(extra);

  struct rlimit rl {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(value("process_max_fds"), static_cast<double>(rl.rlim_cur));

  // Some memory that is touched shows in the resident size.
  const double before = value("process_resident_memory_bytes");
  std::vector<char> block(64 << 20, 1);
  // An optimiser may drop a block that is never read, and its pages with it.
  asm volatile("" : : "r"(block.data()) : "memory");
  // Asks for 48 of the 64 MiB, which leaves room for other pages to go out of the resident set
  // between the two readings.
  EXPECT_GE(value("process_resident_memory_bytes"), before + (48 << 20));
  EXPECT_GE(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));

  // CPU time grows with work done.
  const double cpu = value("process_cpu_seconds_total");
  // volatile keeps the optimiser from removing the loop.
  volatile uint64_t spin = 0;
  // The kernel reports CPU time in whole clock ticks; at 100 per second, 300 ms are about 30 of
  // them, enough to show.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  EXPECT_GT(value("process_cpu_seconds_total"), cpu);

  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  const double start = value("process_start_time_seconds");
  // now is cut to whole seconds and the start time is built from a boot time and ticks, so a
  // second of tolerance covers the rounding.
  EXPECT_LE(start, now + 1);
  EXPECT_GE(start, now - 3600);  // this test process started within the hour
}

// promtool, the Prometheus project's own checker, accepts the exposition.
TEST(ExpositionTest, PromtoolAcceptsIt) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
  }
  Registry r;
  ASSERT_TRUE(AddProcessFamilies(r).ok());
  auto c = r.NewCounter("app_requests_total", "Requests \"quoted\" by code.",
                        {{"code", {"200", "500"}}});
  auto h = r.NewHistogram("app_request_duration_seconds", "Request time.", {0.01, 0.1, 1, 10},
                          {{"route", {"a\\b", "c\nd"}}});
  auto g = r.NewGauge("app_in_flight", "In flight.");
  ASSERT_TRUE(c.ok() && h.ok() && g.ok());
  (*c)->With({"500"})->Inc();
  (*h)->With({"a\\b"})->Observe(0.05);
  (*g)->Only().Set(3);

  // The process id keeps test runs side by side from writing the same file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("metrics_test_" + std::to_string(::getpid()) + ".prom");
  {
    // The inner scope closes the stream, which flushes it, before promtool reads the file.
    std::ofstream out(path);
    out << r.Expose();
  }
  const std::string cmd = "promtool check metrics < " + path.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // pclose waits for the command and returns its wait status, which is 0 only for a normal exit
  // with code 0.
  const int status = ::pclose(p);
  std::filesystem::remove(path);
  EXPECT_EQ(status, 0) << output;
  // promtool also prints advice on naming and help texts, so the output has to be empty as well.
  EXPECT_EQ(output, "");
}

// NOLINTEND(bugprone-command-processor)
}  // namespace
}  // namespace rc::metrics
