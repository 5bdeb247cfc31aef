/*
 * Checks the logger from level parsing to the finished bytes. Most tests build a logger over
 * in-memory sinks, log through it and then parse the captured records, using an ordered JSON type
 * where key order matters. The formatting helpers for caller and timestamp are also called
 * directly with tables of cases. The last tests cover failing and throwing sinks, a broken pipe on
 * the real standard error, and the process exit after a fatal record. Some tests change
 * process-wide state, namely the TZ variable or descriptor 2, and put it back afterwards.
 */
#include "platform/libs/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/libs/logger/encoding.h"

namespace rc::logger {

// Outside the anonymous namespace so that its name shows in stack traces; the barrier after the
// call keeps an optimising compiler from turning it into a tail call, which would drop the frame.
__attribute__((noinline)) void LogErrorFromNamedFunction(const SugaredLogger& log) {
  // The print form comes first and the format form second; the stack trace test expects exactly
  // these two records, both starting at this function's frame.
  log.Error("failed");
  log.Errorf("failed {}", 2);
  asm volatile("" ::: "memory");
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using OrderedJSON = nlohmann::ordered_json;

// Keeps records in memory instead of writing them. The mutex covers the list, so records may
// arrive from several threads.
class CaptureSink : public Sink {
 public:
  errors::Error Write(std::string_view record) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored before the failure is reported, so a test can count the attempts that failed.
    records_.emplace_back(record);
    return fail_ ? errors::Error::New("disk full") : errors::Error();
  }
  // Returns a copy taken under the lock; records logged later do not show up in it.
  std::vector<std::string> records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  // Gives an empty string when nothing was logged, which is why a test may check for that before
  // parsing.
  std::string last() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_.empty() ? std::string() : records_.back();
  }
  void set_fail(bool fail) { fail_ = fail; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
  bool fail_ = false;
};

// Level stays empty, which means info, and the other switches keep their defaults: caller on,
// stack traces from error upwards.
Config JSONConfig() {
  Config cfg;
  cfg.NodeID = "node-1";
  cfg.ServiceName = "record_converter";
  cfg.ServiceVersion = "1.2.3";
  cfg.Encoding = "json";
  return cfg;
}

// The sinks are shared with the logger, so a test reads here what the logger wrote there.
struct Built {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<CaptureSink> errors = std::make_shared<CaptureSink>();
  // A Base without a core has every level disabled; until Build replaces it, this logger drops
  // ordinary records.
  SugaredLogger log{Base(nullptr)};
};

// A failed build is reported but does not stop the test; the returned logger then writes nothing,
// so later checks on the records fail as well.
Built Build(const Config& cfg) {
  Built b;
  auto logger = NewLogger(cfg, b.sink, b.errors);
  EXPECT_TRUE(logger.ok()) << logger.error().text();
  if (logger.ok()) b.log = SugaredLogger(logger->BaseLogger());
  return b;
}

// Needs the ordered JSON type: plain nlohmann::json sorts its keys and would hide a wrong order.
std::vector<std::string> Keys(const std::string& record) {
  std::vector<std::string> keys;
  const OrderedJSON j = OrderedJSON::parse(record);
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

// Expects the short form, the file with its directory, so the result depends on this file staying
// in a directory named "logger".
std::string ThisFileCaller(int line) { return "logger/logger_test.cpp:" + std::to_string(line); }

TEST(LoggerJSON, KeysInOrderWithFixedAndAttachedFields) {
  Built b = Build(JSONConfig());
  // Two separate With calls show that the second appends to the fields of the first rather than
  // replacing them.
  SugaredLogger child = b.log.With({{"consul-service-instance", "registered"}})
                            .With({{"count", 3}, {"obj", {{"a", true}}}});
  // An empty message must still produce the "msg" key.
  child.Info("");
  const std::string record = b.sink->last();
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record.back(), '\n');
  // The first line feed is also the last byte, so the record is a single line.
  EXPECT_EQ(record.find('\n'), record.size() - 1);
  EXPECT_THAT(Keys(record),
              ::testing::ElementsAre("level", "timestamp", "caller", "msg", "node_id", "service",
                                     "version", "consul-service-instance", "count", "obj"));
  const auto j = nlohmann::json::parse(record);
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["msg"], "");
  EXPECT_EQ(j["node_id"], "node-1");
  EXPECT_EQ(j["service"], "record_converter");
  EXPECT_EQ(j["version"], "1.2.3");
  EXPECT_EQ(j["consul-service-instance"], "registered");
  EXPECT_EQ(j["count"], 3);
  EXPECT_EQ(j["obj"]["a"], true);

  // Children never change their parent.
  b.log.Info("plain");
  // With modifies a copy of the core, so the parent still has only its three fixed fields.
  EXPECT_THAT(Keys(b.sink->last()), ::testing::ElementsAre("level", "timestamp", "caller", "msg",
                                                           "node_id", "service", "version"));
}

TEST(LoggerJSON, NamedChildrenNestAndComeBeforeCaller) {
  Built b = Build(JSONConfig());
  // Named("") returns the same logger, so no empty part gets into the name: "ConsulService.inner",
  // not "ConsulService..inner".
  b.log.Named("ConsulService").Named("").Named("inner").Warn("w");
  const std::string record = b.sink->last();
  EXPECT_THAT(Keys(record), ::testing::ElementsAre("level", "timestamp", "logger", "caller", "msg",
                                                   "node_id", "service", "version"));
  EXPECT_EQ(nlohmann::json::parse(record)["logger"], "ConsulService.inner");
}

TEST(LoggerJSON, CallerIsTheCodeThatCalledTheLevelMethod) {
  Built b = Build(JSONConfig());
  const errors::Error err = errors::Wrap(errors::Error::New("cause"), "context");
  // clang-format off
  b.log.Info("print");             const int print_line = __LINE__;
  // __LINE__ has to stay on the same line as the call it describes, which is why formatting is
  // switched off here.
  b.log.Infof("n={}", 5);          const int format_line = __LINE__;
  // The location is a default argument and so is taken where Info is called; going through a child
  // or passing an error must not change it.
  b.log.With({{"k", 1}}).Info(err); const int error_line = __LINE__;
  // clang-format on
  const auto records = b.sink->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(records[0])["caller"], ThisFileCaller(print_line));
  EXPECT_EQ(nlohmann::json::parse(records[1])["caller"], ThisFileCaller(format_line));
  EXPECT_EQ(nlohmann::json::parse(records[1])["msg"], "n=5");
  EXPECT_EQ(nlohmann::json::parse(records[2])["caller"], ThisFileCaller(error_line));
  EXPECT_EQ(nlohmann::json::parse(records[2])["msg"], "context: cause");

  Config cfg = JSONConfig();
  cfg.DisableCaller = true;
  Built no_caller = Build(cfg);
  no_caller.log.Info("x");
  EXPECT_EQ(nlohmann::json::parse(no_caller.sink->last()).count("caller"), 0u);
}

// The cases cover a deep path, a single directory, a bare name, a slash at position 0 with nothing
// before it, and no file at all.
TEST(LoggerJSON, ShortCallerForms) {
  const struct {
    const char* file;
    unsigned line;
    const char* want;
  } cases[] = {
      {"/src/platform/libs/logger/x.cpp", 7, "logger/x.cpp:7"},
      {"dir/x.cpp", 1, "dir/x.cpp:1"},
      {"x.cpp", 2, "x.cpp:2"},
      {"/x.cpp", 3, "/x.cpp:3"},
      {"", 0, "undefined"},
  };
  for (const auto& c : cases) {
    std::string out;
    internal::AppendShortCaller(out, c.file, c.line);
    EXPECT_EQ(out, c.want) << c.file;
  }
}

// Feeds quotes, controls, DEL, valid multi-byte text, broken UTF-8 and a zero byte through one
// message, then reads it back with a strict parser.
TEST(LoggerJSON, AnyMessageBytesGiveValidJSON) {
  Built b = Build(JSONConfig());
  // The zero byte is added as its own string, because a literal converted from a char pointer
  // would end there.
  const std::string msg = std::string("quote\" back\\ nl\n tab\t ctl\x01 del\x7f ü €") +
                          "\xff\xc3(\xed\xa0\x80\xf4\x90\x80\x80" + std::string(1, '\0') + "end";
  b.log.Info(msg);
  // Keys go through the same escaping as values, so a bad byte in either is replaced.
  b.log.With({{"bad\xff", "v\xfe"}}).Info("ok");
  const auto records = b.sink->records();
  ASSERT_EQ(records.size(), 2u);
  const auto j = nlohmann::json::parse(records[0]);
  // FF and the lone C3 give one replacement each, and "(" survives. The surrogate ED A0 80 gives
  // three more and F4 90 80 80, beyond U+10FFFF, four: nine in all.
  EXPECT_EQ(j["msg"].get<std::string>(),
            std::string("quote\" back\\ nl\n tab\t ctl\x01 del\x7f ü €") +
                "\uFFFD\uFFFD(\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD" + std::string(1, '\0') +
                "end");
  EXPECT_EQ(records[0].find('\n'), records[0].size() - 1);
  const auto j2 = nlohmann::json::parse(records[1]);
  EXPECT_EQ(j2["bad\uFFFD"], "v\uFFFD");
}

TEST(LoggerJSON, FormatFormNeverThrowsOnABadTemplate) {
  Built b = Build(JSONConfig());
  // fmt::runtime skips the compile-time check, so the error appears only while formatting;
  // FormatMessage catches it and logs the template text itself.
  b.log.Errorf(fmt::runtime("broken {"), 1);
  // An error argument is checked as a string and printed as its text.
  b.log.Errorf("err: {}", errors::Error::New("boom"));
  const auto records = b.sink->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(records[0])["msg"], "broken {");
  EXPECT_EQ(nlohmann::json::parse(records[1])["msg"], "err: boom");
}

// Counts how often it is formatted, to prove disabled records are never formatted.
struct Counted {
  // A pointer, because the formatter receives the argument as const and still has to count.
  int* formatted;
};

}  // namespace
}  // namespace rc::logger

// A specialization cannot be declared inside rc::logger, so both namespaces are closed before it
// and opened again after. Parsing of the format spec is inherited from the int formatter.
template <>
struct fmt::formatter<rc::logger::Counted> : fmt::formatter<int> {
  auto format(const rc::logger::Counted& c, format_context& ctx) const {
    // Counts first, so the first formatting prints 1.
    ++*c.formatted;
    return fmt::formatter<int>::format(*c.formatted, ctx);
  }
};

namespace rc::logger {
namespace {

TEST(LoggerLevel, RecordsBelowTheLevelAreNeitherFormattedNorWritten) {
  Config cfg = JSONConfig();
  // Mixed case on purpose: it matches only after the text is lowered.
  cfg.Level = "Warn";
  Built b = Build(cfg);
  int formatted = 0;
  // The format forms ask Enabled before they build the message, so the argument's formatter must
  // not run.
  b.log.Debugf("{}", Counted{&formatted});
  b.log.Infof("{}", Counted{&formatted});
  // The print form has nothing to format and is turned away inside Write.
  b.log.Info("info");
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(b.sink->records().empty());
  b.log.Warnf("{}", Counted{&formatted});
  b.log.Error("e");
  // Only the Warnf call got as far as formatting.
  EXPECT_EQ(formatted, 1);
  const auto records = b.sink->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(records[0])["level"], "warn");
  EXPECT_EQ(nlohmann::json::parse(records[1])["level"], "error");
}

// Each accepted text is checked by its effect: the wanted level is enabled and the one just below
// it is not.
TEST(LoggerLevel, ParseTable) {
  const struct {
    const char* text;
    Level want;
  } good[] = {
      {"", Level::kInfo},       {"debug", Level::kDebug},   {"DEBUG", Level::kDebug},
      {"Warn", Level::kWarn},   {"WARN", Level::kWarn},     {"warn", Level::kWarn},
      {"eRRor", Level::kError}, {"dpanic", Level::kDPanic}, {"PANIC", Level::kPanic},
      {"Fatal", Level::kFatal},
  };
  for (const auto& c : good) {
    Config cfg = JSONConfig();
    cfg.Level = c.text;
    auto logger = NewLogger(cfg, std::make_shared<CaptureSink>());
    ASSERT_TRUE(logger.ok()) << c.text << ": " << logger.error().text();
    const Base& base = logger->BaseLogger();
    EXPECT_TRUE(base.Enabled(c.want)) << c.text;
    // Debug is the lowest level and has nothing below it. The others are consecutive numbers, so
    // warn (1) minus 1 is info (0).
    if (c.want != Level::kDebug) {
      EXPECT_FALSE(base.Enabled(static_cast<Level>(static_cast<int>(c.want) - 1))) << c.text;
    }
  }

  const struct {
    std::string text;
    std::string want;
  } bad[] = {
      {"verbose", "[logger] failed to parse log level: unrecognized level: \"verbose\""},
      {" info", "[logger] failed to parse log level: unrecognized level: \" info\""},
      {"in\"fo\\\n\t\x01\x7f\xff",
       R"([logger] failed to parse log level: unrecognized level: "in\"fo\\\n\t\x01\x7f\xff")"},
      {"ü\u00a0\u200b",
       "[logger] failed to parse log level: unrecognized level: \"ü\\u00a0\\u200b\""},
  };
  // Names are not trimmed, so " info" is refused. The message quotes the text with controls, bad
  // bytes and invisible characters escaped, which keeps the error readable on one line.
  for (const auto& c : bad) {
    Config cfg = JSONConfig();
    cfg.Level = c.text;
    auto logger = NewLogger(cfg, std::make_shared<CaptureSink>());
    ASSERT_FALSE(logger.ok()) << c.text;
    EXPECT_EQ(logger.error().text(), c.want);
  }
}

TEST(LoggerBuild, EncodingErrors) {
  const struct {
    const char* encoding;
    const char* want;
  } cases[] = {
      {"", "[logger] failed to build logger: no encoder name specified"},
      {"xml", "[logger] failed to build logger: no encoder registered for name \"xml\""},
      {"JSON", "[logger] failed to build logger: no encoder registered for name \"JSON\""},
  };
  // Unlike levels, encodings must match exactly, so "JSON" is refused. An empty name has its own
  // message.
  for (const auto& c : cases) {
    Config cfg = JSONConfig();
    cfg.Encoding = c.encoding;
    auto logger = NewLogger(cfg, std::make_shared<CaptureSink>());
    ASSERT_FALSE(logger.ok()) << c.encoding;
    EXPECT_EQ(logger.error().text(), c.want);
  }
  // The level is checked first.
  Config cfg = JSONConfig();
  // Level and encoding are both wrong here, so the message shows which check runs first.
  cfg.Encoding = "";
  cfg.Level = "loud";
  EXPECT_THAT(NewLogger(cfg).error().text(), StartsWith("[logger] failed to parse log level"));
}

TEST(LoggerBuild, KeepsTheSettings) {
  Config cfg = JSONConfig();
  // Switched on to show that the setting is kept but has no effect.
  cfg.WriteToFileConfig = std::make_shared<WriteToFileConfig>(WriteToFileConfig{true, "/x/y.log"});
  auto logger = NewLogger(cfg, std::make_shared<CaptureSink>());
  ASSERT_TRUE(logger.ok());
  EXPECT_EQ(logger->config().NodeID, "node-1");
  // The logger holds a copy of the settings, but this member is a shared pointer, so both copies
  // refer to the same object.
  EXPECT_EQ(logger->config().WriteToFileConfig->Path, "/x/y.log");
  // access returns nonzero when the path is missing: building the logger created no file.
  EXPECT_NE(access("/x/y.log", F_OK), 0);
}

// Traces start at error, or at warn in development mode, and DisableStacktrace wins over both.
TEST(LoggerStacktrace, PresenceRules) {
  const struct {
    bool development;
    bool disable;
    Level level;
    bool want;
  } cases[] = {
      {false, false, Level::kWarn, false}, {false, false, Level::kError, true},
      {true, false, Level::kInfo, false},  {true, false, Level::kWarn, true},
      {true, false, Level::kError, true},  {false, true, Level::kError, false},
      {true, true, Level::kWarn, false},
  };
  for (const auto& c : cases) {
    Config cfg = JSONConfig();
    cfg.Development = c.development;
    cfg.DisableStacktrace = c.disable;
    Built b = Build(cfg);
    // Goes straight to Base because the level is a run-time value here, while SugaredLogger has
    // one method per level.
    b.log.base().Write(c.level, std::source_location::current(), "m");
    const auto j = OrderedJSON::parse(b.sink->last());
    const std::string context = std::string("development=") + (c.development ? "1" : "0") +
                                " disable=" + (c.disable ? "1" : "0") +
                                " level=" + std::string(LevelName(c.level));
    EXPECT_EQ(j.contains("stacktrace"), c.want) << context;
    if (c.want) {
      // The trace must come after all fields, including attached ones.
      EXPECT_EQ(Keys(b.sink->last()).back(), "stacktrace") << context;
    }
  }
}

TEST(LoggerStacktrace, StartsAtTheCallerAndIsMultiLine) {
  Built b = Build(JSONConfig());
  // Logging through a named function gives the trace a known first frame to compare with.
  LogErrorFromNamedFunction(b.log);
  const auto records = b.sink->records();
  ASSERT_EQ(records.size(), 2u);
  for (const std::string& record : records) {  // print form, then format form
    const std::string stack = nlohmann::json::parse(record)["stacktrace"];
    // A frame is the function's signature, then a line feed and a tab before the rest.
    EXPECT_THAT(
        stack,
        StartsWith("rc::logger::LogErrorFromNamedFunction(rc::logger::SugaredLogger const&)\n\t"));
    // The logger's own frames are skipped, otherwise each trace would begin inside the library.
    EXPECT_THAT(stack, Not(HasSubstr("rc::logger::Base::")));
    // One frame alone would not have this many line feeds, so the callers further up are present
    // too.
    EXPECT_GT(std::count(stack.begin(), stack.end(), '\n'), 3);
  }
}

TEST(LoggerConsole, Layout) {
  Config cfg = JSONConfig();
  cfg.Encoding = "console";
  Built b = Build(cfg);
  b.log.Named("HealthCheck").With({{"k", "v"}}).Error("went wrong");
  // Must directly follow the logging call, since it steps back exactly one line.
  const int line = __LINE__ - 1;
  const std::string record = b.sink->last();
  const std::string first_line = record.substr(0, record.find('\n'));
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t tab = first_line.find('\t', start);
    // For the last column tab is npos; the length is then far too large and substr stops at the
    // end of the line.
    parts.push_back(first_line.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  // Time, level, name, caller, message and fields. Without a name or caller its column is left out
  // rather than left empty.
  ASSERT_EQ(parts.size(), 6u) << record;
  EXPECT_THAT(parts[0], ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T.*"));
  EXPECT_EQ(parts[1], "error");
  EXPECT_EQ(parts[2], "HealthCheck");
  EXPECT_EQ(parts[3], ThisFileCaller(line));
  EXPECT_EQ(parts[4], "went wrong");
  // The console fields form a JSON object of their own, with the attached key after the fixed
  // ones.
  EXPECT_EQ(Keys(parts[5]), (std::vector<std::string>{"node_id", "service", "version", "k"}));
  // The stack trace follows on its own lines, then the record ends with a line feed.
  const std::string rest = record.substr(first_line.size());
  EXPECT_THAT(rest, StartsWith("\n"));
  EXPECT_THAT(rest, HasSubstr("\n\t"));
  EXPECT_THAT(rest, Not(HasSubstr("rc::logger::Base::")));
  EXPECT_EQ(record.back(), '\n');

  cfg.DisableCaller = true;
  Built plain = Build(cfg);
  plain.log.Info("hi");
  // No name, no caller and a level below the trace threshold leave four columns. MatchesRegex must
  // match the whole record, so nothing may follow the closing brace but the line feed.
  EXPECT_THAT(plain.sink->last(),
              ::testing::MatchesRegex("[^\t]+\tinfo\thi\t\\{\"node_id\": \"node-1\", \"service\": "
                                      "\"record_converter\", \"version\": \"1.2.3\"\\}\n"));
}

// A task's key or id is outside text: a line feed in the message or in a field value must not
// end the record and start a forged one, nor may a tab shift the columns.
TEST(LoggerConsole, OutsideTextCannotForgeRecords) {
  Config cfg = JSONConfig();
  cfg.Encoding = "console";
  // A trace has line feeds and tabs of its own, which would spoil the counts below.
  cfg.DisableStacktrace = true;
  Built b = Build(cfg);
  // Has the shape of a complete console record with a line feed in front; written raw, it would
  // look like a second record.
  const std::string forged = "\n2026-01-01T00:00:00Z\tfatal\tx.cpp:1\tforged\t{}";
  // The text enters by three ways: a string field, a nested object that is dumped by the JSON
  // library, and the message.
  b.log.With({{"key", "rec.ts" + forged}, {"obj", {{"k\nk", "v\r"}}}})
      .Error("task failed: x/a" + forged + "\tend");
  const std::string record = b.sink->last();
  ASSERT_EQ(std::count(record.begin(), record.end(), '\n'), 1) << record;
  EXPECT_EQ(record.back(), '\n');
  // Five columns (time, level, caller, message, fields) need four tabs; one more would be a raw
  // tab from the text.
  EXPECT_EQ(std::count(record.begin(), record.end(), '\t'), 4) << record;
  EXPECT_THAT(record,
              HasSubstr("\ttask failed: x/a\\n2026-01-01T00:00:00Z\\tfatal\\tx.cpp:1\\tforged"
                        "\\t{}\\tend\t"));
  // Tabs inside the fields are escaped, so the last raw tab is the one before the object.
  const std::string fields = record.substr(record.rfind('\t') + 1);
  const auto j = OrderedJSON::parse(fields);
  // Escaping loses nothing: parsing gives back the original text with its line feed and tabs.
  EXPECT_EQ(j["key"], "rec.ts" + forged);
  EXPECT_EQ(j["obj"]["k\nk"], "v\r");

  // Other controls, DEL, C1 controls and broken UTF-8 are escaped; other text stays as it is.
  struct Case {
    // Strings rather than char pointers, because one message holds a zero byte.
    std::string msg, want;
  } cases[] = {
      {"plain \"quoted\" back\\slash", "plain \"quoted\" back\\slash"},
      {"cr\rbell\aesc\x1b[31m", "cr\\rbell\\u0007esc\\u001b[31m"},
      {"nul" + std::string(1, '\0') + "del\x7f", "nul\\u0000del\\u007f"},
      {"csi\xc2\x9b nel\xc2\x85", "csi\\u009b nel\\u0085"},
      {"bad\xff\xc3 caf\xc3\xa9 \xe2\x82\xac", "bad\\ufffd\\ufffd caf\xc3\xa9 \xe2\x82\xac"},
  };
  cfg.DisableCaller = true;
  Built plain = Build(cfg);
  for (const auto& c : cases) {
    plain.log.Info(c.msg);
    const std::string got = plain.sink->last();
    // 6 is the length of "\tinfo\t", so start is the first byte of the message.
    const size_t start = got.find("\tinfo\t") + 6;
    // If the marker is missing, find returns npos and adding 6 wraps around; comparing with the
    // same sum detects that.
    ASSERT_NE(start, std::string::npos + 6) << got;
    EXPECT_EQ(got.substr(start, got.rfind('\t') - start), c.want);
  }
}

TEST(LoggerTimestamp, RFC3339Forms) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so tm_mon = 1 is February.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 1;
  t.tm_mday = 29;
  t.tm_hour = 7;
  t.tm_min = 5;
  t.tm_sec = 9;
  const struct {
    long nanos;
    long offset;
    const char* want;
  } cases[] = {
      {0, 0, "2024-02-29T07:05:09Z"},
      {120000000, 3600, "2024-02-29T07:05:09.12+01:00"},
      {1, -(5 * 3600 + 30 * 60), "2024-02-29T07:05:09.000000001-05:30"},
      {999999999, 19800, "2024-02-29T07:05:09.999999999+05:30"},
      {500, 0, "2024-02-29T07:05:09.0000005Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The offset is only printed and never applied to the clock fields: 07:05:09 stays the same in
    // each case.
    internal::AppendRFC3339(out, t, c.nanos, c.offset);
    EXPECT_EQ(out, c.want);
  }

  // Records carry the local zone's offset ("UTC-05:30" is POSIX for five and a half hours east).
  const char* saved_tz = std::getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
  const std::string saved = saved_tz != nullptr ? saved_tz : "";
  // The last fraction digit must be 1 to 9, which shows that trailing zeros are dropped; the whole
  // fraction may be absent.
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?)");
  Built b = Build(JSONConfig());
  // POSIX zone strings count hours west of UTC as positive, so "UTC+03" has to print as -03:00.
  for (const auto& [tz, suffix] :
       {std::pair{"UTC0", "Z"}, std::pair{"UTC-05:30", "+05:30"}, std::pair{"UTC+03", "-03:00"}}) {
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself, so the change is made effective here.
    tzset();
    b.log.Info("now");
    const std::string ts = nlohmann::json::parse(b.sink->last())["timestamp"];
    ASSERT_TRUE(ts.ends_with(suffix)) << ts;
    EXPECT_TRUE(std::regex_match(ts.substr(0, ts.size() - std::strlen(suffix)), form)) << ts;
  }
  // An unset variable is not the same as an empty one, so it is removed again rather than set to
  // "".
  if (saved_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(LoggerSink, FailedWriteIsReportedAndLoggingGoesOn) {
  Built b = Build(JSONConfig());
  b.sink->set_fail(true);
  b.log.Info("one");
  b.log.Info("two");
  // The second record is still tried after the first failure, and neither is written twice.
  EXPECT_EQ(b.sink->records().size(), 2u);
  const auto reports = b.errors->records();
  // One report per failed record, sent to the error sink and not to the sink that failed.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_THAT(reports[0], ::testing::MatchesRegex("[0-9]{4}-.* write error: disk full\n"));
}

TEST(LoggerSink, ThrowingSinkDoesNotReachTheCaller) {
  struct ThrowingSink : Sink {
    // Write catches whatever a sink throws: the record is lost and no report is made.
    errors::Error Write(std::string_view) override { throw std::runtime_error("sink broke"); }
  };
  auto logger = NewLogger(JSONConfig(), std::make_shared<ThrowingSink>());
  ASSERT_TRUE(logger.ok());
  EXPECT_NO_THROW(SugaredLogger(logger->BaseLogger()).Error("lost"));
}

TEST(LoggerSink, StderrToAClosedPipeFailsWithoutKillingTheProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the read end gone, a write to the pipe raises SIGPIPE, whose default action ends the
  // process.
  close(fds[0]);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
  // Descriptor 2 is now the only write end, so restoring it later also closes the pipe.
  close(fds[1]);
  const errors::Error err = StderrSink()->Write("record\n");
  // Standard error is restored before the assertions, since a failing ASSERT leaves the test at
  // once.
  dup2(saved, STDERR_FILENO);
  close(saved);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "Broken pipe");
}

TEST(LoggerFatalDeathTest, WritesThenExitsWithStatusOne) {
  // The "threadsafe" style runs the test binary again for the child instead of only forking, which
  // matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Uses the default sink, because a death test compares the pattern with what the child wrote to
  // standard error.
  auto logger = NewLogger(JSONConfig());
  ASSERT_TRUE(logger.ok());
  const SugaredLogger log(logger->BaseLogger());
  // Fatal is above the trace threshold, so the record carries a trace, and it must be written
  // before the process ends with status 1.
  EXPECT_EXIT(log.Fatalf("cannot serve: {}", "port in use"), ::testing::ExitedWithCode(1),
              "\\{\"level\":\"fatal\",.*\"msg\":\"cannot serve: port in use\".*\"stacktrace\":");
}

}  // namespace
}  // namespace rc::logger
