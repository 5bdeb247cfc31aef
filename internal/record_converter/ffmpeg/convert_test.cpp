/*
 * Tests ConvertRecordFile in two ways. The ConvertFakeTest cases use a substitute ffmpeg to check
 * the chosen arguments, the log lines and the error texts. The ConvertRealTest cases run the
 * installed ffmpeg and ffprobe on small media generated once for the suite, each test converting
 * its own copies. CaptureSink and TestLogger collect what the conversion logs, so a test can also
 * prove that nothing was logged.
 */
#include "internal/record_converter/ffmpeg/convert.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "internal/record_converter/ffmpeg/commands.h"
#include "internal/record_converter/ffmpeg/fake_ffmpeg.h"

namespace ffmpeg {
namespace {

namespace fs = std::filesystem;

// Keeps each log record in memory as the JSON text it arrives in; Lines parses them only when a
// test asks.
class CaptureSink : public logger::Sink {
 public:
  errors::Error Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
    return {};
  }
  // "level msg" of every record.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> lines;
    for (const auto& r : records_) {
      auto j = nlohmann::json::parse(r);
      lines.push_back(j["level"].get<std::string>() + " " + j["msg"].get<std::string>());
    }
    return lines;
  }

 private:
  // Guards records_, which Write appends to and Lines reads.
  std::mutex mu_;
  std::vector<std::string> records_;
};

// A debug-level JSON logger writing into its own sink. The encoding must stay "json", because
// Lines parses the records. The sink has a default initializer, so it exists before the
// constructor body hands it to NewLogger.
struct TestLogger {
  TestLogger() {
    logger::Config cfg;
    cfg.Encoding = "json";
    cfg.Level = "debug";
    auto made = logger::NewLogger(cfg, sink);
    EXPECT_TRUE(made) << made.error().text();
    log = std::make_unique<logger::SugaredLogger>(made->BaseLogger());
  }
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::unique_ptr<logger::SugaredLogger> log;
};

using ConvertFakeTest = testing::FakeFfmpegTest;

// For "-x.ts" the returned path is "-x.mp4", while the command holds "./-x.mp4": the "./" belongs
// to the ffmpeg arguments and must not leak into the result.
TEST_F(ConvertFakeTest, ChoosesInvocationByInputExtensionAndLogs) {
  struct Case {
    std::string input, target, output;
    Command command;
  } cases[] = {
      {"A/B/rec.ts", ".mp4", "A/B/rec.mp4", RemuxCommand("A/B/rec.ts", "A/B/rec.mp4")},
      {"A/B/rec.webm", ".mp4", "A/B/rec.mp4",
       ConvertVideoWithEncodeCodecsCommand("A/B/rec.webm", "A/B/rec.mp4")},
      {"A/B/rec.mkv", ".mp4", "A/B/rec.mp4",
       ConvertVideoWithEncodeCodecsCommand("A/B/rec.mkv", "A/B/rec.mp4")},
      {"A/B/talk.ogg", ".mp3", "A/B/talk.mp3", ConvertAudioCommand("A/B/talk.ogg", "A/B/talk.mp3")},
      // The target does not choose the invocation.
      {"x.ogg", ".mp4", "x.mp4", ConvertAudioCommand("x.ogg", "x.mp4")},
      {"-x.ts", ".mp4", "-x.mp4", RemuxCommand("-x.ts", "-x.mp4")},
  };
  for (const auto& c : cases) {
    TestLogger tl;
    auto out = ConvertRecordFile(*tl.log, c.input, c.target);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, c.output);
    // The expected list starts at the second element, leaving out the program name "ffmpeg".
    EXPECT_EQ(LastArgs(), (std::vector<std::string>(c.command.begin() + 1, c.command.end())));
    auto lines = tl.sink->Lines();
    ASSERT_EQ(lines.size(), 2u);
    std::string cmd = CommandLine(c.command);
    EXPECT_EQ(lines[0],
              "info Start to convert file " + c.input + " to " + c.target + ",cmd=" + cmd);
    // The elapsed time differs from run to run, so the line is checked in two parts: rfind with
    // position 0 tests the fixed beginning, and the regular expression tests that digits and " ms"
    // end it.
    EXPECT_EQ(
        lines[1].rfind(
            "info File " + c.input + " converted to " + c.target + ", cmd=" + cmd + ", time=", 0),
        0u)
        << lines[1];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(", time=[0-9]+ ms$"))) << lines[1];
  }
}

// Extensions are compared by exact case, so ".WEBM" is unknown, and "A.ts/rec" has none because
// its dot lies in the directory name. The first two cases show that equality with the target wins
// over the unknown-extension error.
TEST_F(ConvertFakeTest, RefusesBeforeStartingFfmpeg) {
  struct Case {
    std::string input, target;
    errors::Error want;
  } cases[] = {
      {"A/rec.mp4", ".mp4", ErrDoesNotNeedConvert},
      {"A/rec.mp3", ".mp3", ErrDoesNotNeedConvert},
      {"A/rec", ".mp4", ErrUnknownInputFileExtension},
      {"A/rec.WEBM", ".mp4", ErrUnknownInputFileExtension},
      {"A/rec.avi", ".mp4", ErrUnknownInputFileExtension},
      {"A.ts/rec", ".mp4", ErrUnknownInputFileExtension},
  };
  for (const auto& c : cases) {
    TestLogger tl;
    auto out = ConvertRecordFile(*tl.log, c.input, c.target);
    ASSERT_FALSE(out) << c.input;
    EXPECT_TRUE(errors::Is(out.error(), c.want)) << c.input << ": " << out.error().text();
    EXPECT_TRUE(tl.sink->Lines().empty());
  }
  EXPECT_EQ(ErrDoesNotNeedConvert.text(), "doesn't need to convert");
  EXPECT_EQ(ErrUnknownInputFileExtension.text(), "unknown input file extension");
  // Looked at once after the loop, so it covers all the cases together.
  EXPECT_FALSE(fs::exists(Path("args")));
}

TEST_F(ConvertFakeTest, FfmpegFailuresComeBackUnwrappedAndUnlogged) {
  struct Case {
    const char* env;
    const char* value;
    std::string error;
  } cases[] = {
      {"FAKE_FFMPEG_EXIT", "7", "exit status 7"},
      {"FAKE_FFMPEG_SIGNAL", "SEGV", "signal: segmentation fault"},
      {"FAKE_FFMPEG_SIGNAL", "KILL", "signal: killed"},
  };
  for (const auto& c : cases) {
    Set(c.env, c.value);
    TestLogger tl;
    auto out = ConvertRecordFile(*tl.log, "A/rec.webm", ".mp4");
    // Unset before the assertions: a failing ASSERT returns from the test at once and would skip
    // it.
    Unset(c.env);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.error);
    // An empty cause shows that the error of the run came back without a wrapper.
    EXPECT_EQ(out.error().cause(), errors::Error());
    EXPECT_EQ(tl.sink->Lines().size(), 1u);  // only the start line
  }
}

// Real ffmpeg over tiny inputs made by its own lavfi sources.
class ConvertRealTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since encoding the sources is slow compared with
  // copying them. Tests convert copies, so the generated files stay unchanged whatever the order
  // of the tests.
  static void SetUpTestSuite() {
    std::string tmpl = (fs::path(::testing::TempDir()) / "ffmpeg_real_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // tmpl holds the real directory name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const std::string video = "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 ";
    const std::string audio = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 ";
    Make(video + audio + "-c:v libx264 -c:a aac -shortest -f mpegts", "src.ts");
    Make(video + audio + "-c:v libvpx -c:a libopus -shortest", "src.webm");
    // The source has mpeg4 video and one Vorbis channel, so h264 and two AAC channels in the
    // result can only come from a real transcode.
    Make(video + audio + "-c:v mpeg4 -c:a libvorbis -ac 1 -shortest", "src.mkv");
    Make(audio + "-c:a libopus", "src.ogg");
    // Poison: two 1080p frames (or two seconds of sound) ten hours apart, a few KB in all.
    const std::string frames =
        "-f lavfi -i color=black:s=1920x1080:r=1:d=2 -vf setpts=N*36000/TB -fps_mode passthrough ";
    // setpts puts frame N at N*36000 seconds: frame 0 at 0 and frame 1 at 36000, which is ten
    // hours. The passthrough mode keeps ffmpeg from filling the gap with repeated frames, which
    // would make the file large.
    Make(frames + "-c:v libvpx -b:v 100k", "bomb.webm");
    Make(frames + "-c:v libx264 -preset ultrafast", "bomb.mkv");
    // Samples up to second 1 keep their time and later ones move by 36000 s. The single quotes
    // carry the backslash through the shell to ffmpeg, where it stops the comma from separating
    // two filters.
    Make(
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -af "
        "'asetpts=PTS+gt(T\\,1)*36000/TB' -c:a libopus -b:a 6k",
        "bomb.ogg");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static void Make(const std::string& args, const std::string& name) {
    // args goes to the shell unquoted, so callers must quote what the shell would interpret; only
    // the output path is quoted here.
    std::string cmd = "ffmpeg -nostdin -v error -y " + args + " '" + (dir_ / name).string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Copies a generated source to a new name under the test directory.
  static std::string Source(const std::string& kind, const std::string& name) {
    return CopyOf("src" + kind, name);
  }
  // Creates missing directories and overwrites an older copy, so names may hold subdirectories and
  // may be reused.
  static std::string CopyOf(const std::string& made, const std::string& name) {
    fs::path to = dir_ / name;
    fs::create_directories(to.parent_path());
    fs::copy_file(dir_ / made, to, fs::copy_options::overwrite_existing);
    return to.string();
  }
  // A quote inside s closes the string, adds an escaped quote and opens it again: a'b becomes
  // 'a'\''b'. Everything else is literal within single quotes.
  static std::string ShellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }
  // Container and streams as ffprobe reports them: "format|codec,rate,channels|...".
  static std::string Probe(const std::string& path) {
    std::string cmd =
        "ffprobe -v error -show_entries format=format_name -show_entries "
        "stream=codec_name,sample_rate,channels -of json " +
        ShellQuote(path);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    std::string out;
    char buf[4096];
    // Reads until fread returns 0 and appends by count, so output longer than the buffer arrives
    // whole.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // Failures come back as text that no expected description equals, so the caller's EXPECT_EQ
    // fails and prints the reason.
    if (pclose(p) != 0) return "ffprobe failed";
    auto j = nlohmann::json::parse(out);
    std::string desc = j["format"]["format_name"].get<std::string>();
    for (const auto& s : j["streams"]) {
      desc += "|" + s["codec_name"].get<std::string>();
      // Video streams have no sample rate and contribute their codec alone. ffprobe writes
      // sample_rate as a JSON string but channels as a number, hence the two different
      // conversions.
      if (s.contains("sample_rate"))
        desc += "," + s["sample_rate"].get<std::string>() + "," +
                std::to_string(s["channels"].get<int>());
    }
    return desc;
  }

  TestLogger tl_;
  // Static because the suite-level setup fills it before any test object exists; tl_ is made anew
  // for each test.
  static inline fs::path dir_;
};

// The expected text gives the container, then each stream in order. The sources are 44100 Hz mono,
// so 48000 and 2 show that the audio options took effect.
TEST_F(ConvertRealTest, EveryKindConverts) {
  struct Case {
    std::string kind, target, probe;
  } cases[] = {
      {".ts", ".mp4", "mov,mp4,m4a,3gp,3g2,mj2|h264|aac,44100,1"},  // remux keeps the streams
      {".webm", ".mp4", "mov,mp4,m4a,3gp,3g2,mj2|h264|aac,48000,2"},
      {".mkv", ".mp4", "mov,mp4,m4a,3gp,3g2,mj2|h264|aac,48000,2"},
      {".ogg", ".mp3", "mp3|mp3,48000,2"},
  };
  for (const auto& c : cases) {
    // The ".ts", ".webm" and ".mkv" cases all write A/B/rec.mp4. The later ones replace the
    // earlier result, which works because the remux and video commands carry "-y".
    std::string in = Source(c.kind, "A/B/rec" + c.kind);
    auto out = ConvertRecordFile(*tl_.log, in, c.target);
    ASSERT_TRUE(out) << c.kind << ": " << out.error().text();
    EXPECT_EQ(*out, (dir_ / ("A/B/rec" + c.target)).string());
    EXPECT_EQ(Probe(*out), c.probe) << c.kind;
  }
}

TEST_F(ConvertRealTest, APlaylistPosingAsARecordingNeverReadsTheFilesItNames) {
  // An HLS playlist named like a transport stream, naming a local recording: read by content it
  // would be "converted" into a copy of that recording.
  Make("-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v libx264 -f mpegts", "local.ts");
  // The named recording exists and is valid, so a conversion that followed the playlist would
  // succeed and fail the test.
  fs::create_directories(dir_ / "H");
  std::ofstream(dir_ / "H/rec.ts") << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\n"
                                   << (dir_ / "local.ts").string() << "\n#EXT-X-ENDLIST\n";
  auto out = ConvertRecordFile(*tl_.log, (dir_ / "H/rec.ts").string(), ".mp4");
  ASSERT_FALSE(out) << "the playlist was converted";
  // Only the "exit status " prefix is compared, so the test doesn't depend on the exact code.
  EXPECT_EQ(out.error().text().rfind("exit status ", 0), 0u) << out.error().text();
  EXPECT_FALSE(fs::exists(dir_ / "H/rec.mp4"));

  // The same for the other kinds: each is read only as its own format.
  for (std::string kind : {".webm", ".mkv", ".ogg"}) {
    // The same playlist text is copied under each name; just the extension, and with it the forced
    // format, changes.
    fs::copy_file(dir_ / "H/rec.ts", dir_ / ("H/rec" + kind), fs::copy_options::overwrite_existing);
    auto other = ConvertRecordFile(*tl_.log, (dir_ / ("H/rec" + kind)).string(),
                                   kind == ".ogg" ? ".mp3" : ".mp4");
    EXPECT_FALSE(other) << kind;
  }
}

// The name holds blanks, both kinds of quotes, "$HOME", ";", "&" and backquotes. They must arrive
// literally, as arguments of a process and not as shell text. The "/" in the middle makes the
// first half a directory.
TEST_F(ConvertRealTest, AwkwardPathsReachFfmpegWhole) {
  std::string odd = "sp ace 'q' \"dq\" $HOME ;x &y/we ird $x`id`.ogg";
  std::string in = Source(".ogg", odd);
  auto out = ConvertRecordFile(*tl_.log, in, ".mp3");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(Probe(*out), "mp3|mp3,48000,2");

  // Relative paths that ffmpeg would read as an option or a protocol.
  std::string old_cwd = fs::current_path();
  // The relative names are read against the current directory, so the process moves to where the
  // copies lie.
  fs::current_path(dir_);
  Source(".ogg", "-talk.ogg");
  Source(".ogg", "concat:talk.ogg");
  auto dash = ConvertRecordFile(*tl_.log, "-talk.ogg", ".mp3");
  auto colon = ConvertRecordFile(*tl_.log, "concat:talk.ogg", ".mp3");
  // Restored before the assertions, since a failing ASSERT would return and leave later tests in
  // the wrong directory.
  fs::current_path(old_cwd);
  ASSERT_TRUE(dash) << dash.error().text();
  ASSERT_TRUE(colon) << colon.error().text();
  // The caller gets the name without the "./" that ffmpeg was given.
  EXPECT_EQ(*dash, "-talk.mp3");
  EXPECT_EQ(Probe((dir_ / "-talk.mp3").string()), "mp3|mp3,48000,2");
  EXPECT_EQ(Probe((dir_ / "concat:talk.mp3").string()), "mp3|mp3,48000,2");
}

TEST_F(ConvertRealTest, FailuresGiveExitStatus) {
  std::string bad = (dir_ / "bad.ts").string();
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // conversion reads it.
  std::ofstream(bad) << "this is not a transport stream";
  auto out = ConvertRecordFile(*tl_.log, bad, ".mp4");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "exit status 1");

  // The audio transcode does not overwrite: ffmpeg's question finds no answer on stdin.
  std::string in = Source(".ogg", "again/talk.ogg");
  // An output that already exists, with content that shows afterwards whether ffmpeg touched it.
  std::ofstream((dir_ / "again/talk.mp3").string()) << "keep me";
  out = ConvertRecordFile(*tl_.log, in, ".mp3");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "exit status 1");
  std::ifstream kept((dir_ / "again/talk.mp3").string());
  std::string content((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(content, "keep me");
}

// No child of this process may be left, running or unreaped.
void ExpectNoChildren() {
  // waitpid returns 0 while a child still runs and a pid for one that ended unreaped; -1 with
  // ECHILD means there is none. errno is cleared first so that an older value can't pass the
  // check.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// At 36001 s and 100 bytes a second a recording would need 3600100 bytes, while these files hold a
// few thousand. The pattern leaves the last digit of the seconds open, because the declared length
// varies a little with the container.
TEST_F(ConvertRealTest, PoisonRecordingsAreRefusedBeforeFfmpegStarts) {
  for (std::string kind : {".webm", ".mkv", ".ogg"}) {
    std::string in = CopyOf("bomb" + kind, "P/bomb" + kind);
    std::string target = kind == ".ogg" ? ".mp3" : ".mp4";
    TestLogger tl;
    auto out = ConvertRecordFile(*tl.log, in, target);
    ASSERT_FALSE(out) << kind;
    EXPECT_TRUE(errors::Is(out.error(), ErrImplausibleRecording)) << out.error().text();
    EXPECT_TRUE(std::regex_match(
        out.error().text(),
        std::regex("recording refused: it declares 3600[0-9] s of media in [0-9]+ bytes, "
                   "fewer than 100 bytes a second \\(CONVERT_MIN_BYTES_PER_SEC\\)")))
        << out.error().text();
    EXPECT_TRUE(tl.sink->Lines().empty()) << kind;  // ffmpeg never started
    EXPECT_FALSE(fs::exists(dir_ / ("P/bomb" + target))) << kind;
  }
  ExpectNoChildren();
}

TEST_F(ConvertRealTest, FfmpegThatPassesABoundIsKilledAndNamesIt) {
  // The refusal turned off, each bound in turn is what ends the ten-hour transcode.
  Limits open;
  // Without this the size check would refuse the poison files before ffmpeg could reach any bound.
  open.MinBytesPerSec = 0;
  // With the percentage at 0 the time bounds no longer grow with the declared ten hours: 2 + 0
  // gives 2 s. For the output it is the reverse: 0 MB plus 10 percent allows a tenth of the
  // input's size, which a remux exceeds because it copies the streams at nearly full size.
  struct Case {
    const char* name;
    std::string input;
    std::function<void(Limits&)> set;
    std::string error;  // regular expression
  } cases[] = {
      {"wall time", "bomb.webm", [](Limits& l) { l.TimeoutSec = 2, l.TimeoutPercent = 0; },
       "conversion exceeded 2 s \\(CONVERT_TIMEOUT_SEC \\+ CONVERT_TIMEOUT_PERCENT of 36001 s of "
       "media\\)"},
      {"cpu time", "bomb.mkv", [](Limits& l) { l.CpuSec = 1, l.CpuPercent = 0; },
       "conversion exceeded 1 s of CPU time \\(CONVERT_CPU_SEC \\+ CONVERT_CPU_PERCENT of 36001 s "
       "of media\\)"},
      {"memory", "bomb.webm", [](Limits& l) { l.MemoryMB = 100; },
       "conversion exceeded 100 MiB of memory \\(CONVERT_MEMORY_MB\\)"},
      {"output size", "src.ts", [](Limits& l) { l.OutputMB = 0, l.OutputPercent = 10; },
       "conversion output exceeded [0-9]+ bytes \\(CONVERT_OUTPUT_MB \\+ CONVERT_OUTPUT_PERCENT of "
       "[0-9]+ bytes\\)"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of open, so the bound set for one doesn't carry over to
    // the next.
    Limits limits = open;
    c.set(limits);
    std::string kind(FileExtension(c.input));
    std::string in = CopyOf(c.input, std::string("L/") + c.name + kind);
    auto out = ConvertRecordFile(*tl_.log, in, ".mp4", limits);
    ASSERT_FALSE(out) << c.name;
    EXPECT_TRUE(errors::Is(out.error(), ErrLimitExceeded)) << c.name;
    // regex_match must cover the whole text, so the message has to name exactly the expected bound
    // and its settings.
    EXPECT_TRUE(std::regex_match(out.error().text(), std::regex(c.error))) << out.error().text();
    // Checked after each case, so a child left behind is tied to the bound that ended it.
    ExpectNoChildren();
  }
}

}  // namespace
}  // namespace ffmpeg
