#include "internal/record_converter/ffmpeg/convert.h"

#include <fmt/format.h>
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
#include "internal/record_converter/ffmpeg/default_limits.h"
#include "internal/record_converter/ffmpeg/fake_ffmpeg_for_test.h"
#include "internal/record_converter/metrics/metrics.h"
#include "internal/record_converter/recording/recording_kind.h"

namespace rc::ffmpeg {
namespace {
// This test makes its recordings with ffmpeg and gst-launch and reads them with ffprobe, through
// the shell, from its own strings.
// NOLINTBEGIN(bugprone-command-processor)

namespace fs = std::filesystem;

class CaptureSink : public logger::Sink {
 public:
  errors::Error Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
    return {};
  }
  // Every record, parsed.
  std::vector<nlohmann::json> Records() {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    out.reserve(records_.size());
    for (const auto& r : records_) out.push_back(nlohmann::json::parse(r));
    return out;
  }
  // The one record at error level; null when there is none or more than one.
  nlohmann::json FailureRecord() {
    nlohmann::json found;
    int n = 0;
    for (auto& r : Records()) {
      if (r["level"] == "error") found = r, ++n;
    }
    return n == 1 ? found : nlohmann::json();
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
    auto out = ConvertRecordFile(*tl.log, c.input, c.target, DefaultLimits());
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, c.output);
    EXPECT_EQ(LastArgs(), (std::vector<std::string>(c.command.begin() + 1, c.command.end())));
    auto lines = tl.sink->Lines();
    ASSERT_EQ(lines.size(), 2u);
    std::string cmd = CommandLine(c.command);
    EXPECT_EQ(lines[0],
              "info Start to convert file " + c.input + " to " + c.target + ",cmd=" + cmd);
    EXPECT_EQ(
        lines[1].rfind(
            "info File " + c.input + " converted to " + c.target + ", cmd=" + cmd + ", time=", 0),
        0u)
        << lines[1];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(", time=[0-9]+ ms$"))) << lines[1];
  }
}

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
    auto out = ConvertRecordFile(*tl.log, c.input, c.target, DefaultLimits());
    ASSERT_FALSE(out) << c.input;
    EXPECT_TRUE(errors::Is(out.error(), c.want)) << c.input << ": " << out.error().text();
    EXPECT_TRUE(tl.sink->Lines().empty());
  }
  EXPECT_EQ(ErrDoesNotNeedConvert.text(), "doesn't need to convert");
  EXPECT_EQ(ErrUnknownInputFileExtension.text(), "unknown input file extension");
  EXPECT_FALSE(fs::exists(Path("args")));
}

// The count of record_converter_ffmpeg_failures_total{reason}, process-wide.
int64_t Failures(const std::string& reason) {
  std::string text = metrics::Expose();
  std::string series = "record_converter_ffmpeg_failures_total{reason=\"" + reason + "\"} ";
  size_t at = text.find(series);
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + series.size()));
}

TEST_F(ConvertFakeTest, FfmpegFailuresComeBackUnwrappedAndAreLoggedOnceWithTheirReason) {
  struct Case {
    const char* env;
    const char* value;
    std::string error, reason;
  } cases[] = {
      {"FAKE_FFMPEG_EXIT", "7", "exit status 7", "exit_status"},
      {"FAKE_FFMPEG_SIGNAL", "SEGV", "signal: segmentation fault", "signal"},
      {"FAKE_FFMPEG_SIGNAL", "KILL", "signal: killed", "signal"},
  };
  for (const auto& c : cases) {
    Set(c.env, c.value);
    TestLogger tl;
    const int64_t before = Failures(c.reason);
    auto out = ConvertRecordFile(*tl.log, "A/rec.webm", ".mp4", DefaultLimits(), nullptr, "task-7");
    Unset(c.env);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.error);
    EXPECT_EQ(out.error().cause(), errors::Error());
    EXPECT_EQ(Failures(c.reason) - before, 1) << c.reason;
    auto lines = tl.sink->Lines();
    ASSERT_EQ(lines.size(), 2u);  // the start line and the failure's
    const std::string cmd =
        CommandLine(ConvertVideoWithEncodeCodecsCommand("A/rec.webm", "A/rec.mp4"));
    EXPECT_EQ(lines[1],
              "error Failed to convert file A/rec.webm to .mp4, cmd=" + cmd + ": " + c.error);
    auto record = tl.sink->FailureRecord();
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["task_id"], "task-7");
    EXPECT_EQ(record["reason"], c.reason);
    EXPECT_EQ(record["ffmpeg_stderr"], "noise on stderr");  // what the fake wrote there
  }
  // A run that succeeds leaves nothing of its output in the log.
  TestLogger tl;
  ASSERT_TRUE(ConvertRecordFile(*tl.log, "A/rec.webm", ".mp4", DefaultLimits()));
  for (const auto& r : tl.sink->Records()) EXPECT_FALSE(r.contains("ffmpeg_stderr")) << r;
}

TEST_F(ConvertFakeTest, AMissingFfmpegIsLoggedAsNotStarted) {
  std::string path = getenv("PATH");
  setenv("PATH", Path("nowhere").c_str(), 1);
  TestLogger tl;
  const int64_t before = Failures("not_started");
  auto out = ConvertRecordFile(*tl.log, "A/rec.ogg", ".mp3", DefaultLimits());
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), process::ErrNotStarted)) << out.error().text();
  EXPECT_EQ(Failures("not_started") - before, 1);
  EXPECT_EQ(tl.sink->FailureRecord()["reason"], "not_started");
}

// Real ffmpeg over tiny inputs made by its own lavfi sources.
class ConvertRealTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::path(::testing::TempDir()) / "ffmpeg_real_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    const std::string video = "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 ";
    const std::string audio = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 ";
    Make(video + audio + "-c:v libx264 -c:a aac -shortest -f mpegts", "src.ts");
    Make(video + audio + "-c:v libvpx -c:a libopus -shortest", "src.webm");
    Make(video + audio + "-c:v mpeg4 -c:a libvorbis -ac 1 -shortest", "src.mkv");
    Make(audio + "-c:a libopus", "src.ogg");
    // Poison: two 1080p frames (or two seconds of sound) ten hours apart, a few KB in all.
    const std::string frames =
        "-f lavfi -i color=black:s=1920x1080:r=1:d=2 -vf setpts=N*36000/TB -fps_mode passthrough ";
    Make(frames + "-c:v libvpx -b:v 100k", "bomb.webm");
    Make(frames + "-c:v libx264 -preset ultrafast", "bomb.mkv");
    Make(
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -af "
        "'asetpts=PTS+gt(T\\,1)*36000/TB' -c:a libopus -b:a 6k",
        "bomb.ogg");
    // Recordings as another muxer writes them (GStreamer's webmmux and oggmux; ffmpeg's own test
    // sources round sizes to even): a window of odd size, one whose size turns odd after the
    // first frame, Ogg audio that is not Opus, and an Ogg of video only.
    const std::string odd = "video/x-raw,width=641,height=361,framerate=30/1";
    const std::string even = "video/x-raw,width=640,height=360,framerate=30/1";
    MakeGst("videotestsrc num-buffers=60 ! " + odd + " ! vp8enc deadline=1 ! webmmux ! OUT",
            "odd.webm");
    MakeGst(
        "concat name=c ! videoconvert ! vp8enc deadline=1 ! webmmux ! OUT  videotestsrc "
        "num-buffers=30 ! " +
            even + " ! c.  videotestsrc num-buffers=30 pattern=ball ! " + odd + " ! c.",
        "turns_odd.webm");
    MakeGst("audiotestsrc num-buffers=100 ! vorbisenc ! oggmux ! OUT", "vorbis.ogg");
    MakeGst("audiotestsrc num-buffers=100 ! flacenc ! oggmux ! OUT", "flac.ogg");
    MakeGst("videotestsrc num-buffers=10 ! theoraenc ! oggmux ! OUT", "video_only.ogg");
    // Sound recordings bounds once took for poison: a 5K and a 6K screen share, a 144 Hz
    // capture, a slide deck shared for ten minutes (a frame when the slide changes), eleven
    // minutes at one frame a second (mkvmerge), twenty minutes of 6 kbit/s speech (opusenc).
    Make(
        "-f lavfi -i testsrc2=s=5120x2880:r=5:d=2 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 "
        "-b:v 2M -an",
        "5k.webm");
    Make(
        "-f lavfi -i testsrc2=s=6016x3384:r=5:d=1 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 "
        "-b:v 2M -an",
        "6k.webm");
    Make(
        "-f lavfi -i testsrc2=s=1280x720:r=144:d=2 -f lavfi -i sine=d=2 -c:v libx264 -preset "
        "veryfast -pix_fmt yuv420p -c:a aac",
        "144.mkv");
    Make(
        "-f lavfi -i \"color=c=white:s=1280x720:r=1:d=600,drawbox=x=80:y=120:w=360:h=200:"
        "color=navy:t=fill:enable='gte(t,150)',select='eq(n\\,0)+eq(n\\,150)+eq(n\\,300)+eq(n\\,"
        "450)+eq(n\\,599)'\" -fps_mode vfr -c:v libvpx -deadline realtime -cpu-used 8 -b:v 500k",
        "slides.webm");
    Make("-f lavfi -i testsrc=s=320x240:r=1:d=660 -c:v libx264 -preset ultrafast -g 60 -f h264",
         "low.h264");
    Shell("mkvmerge -q -o " + ShellQuote((dir / "low.mkv").string()) +
          " --default-duration 0:1fps " + ShellQuote((dir / "low.h264").string()));
    Make("-f lavfi -i sine=frequency=300:sample_rate=48000:duration=1200 -ac 1", "speech.wav");
    Shell("opusenc --quiet --bitrate 6 " + ShellQuote((dir / "speech.wav").string()) + " " +
          ShellQuote((dir / "lowrate.ogg").string()));
    // And recordings the plain invocations convert wrongly: a muted participant's Ogg Opus as an
    // SFU writes it (29 minutes: speech, DTX, speech, DTX), and two live WebMs appended (a web
    // app restarted MediaRecorder): 8 s of colour bars and a 440 Hz tone, then 6 s of a ball
    // on black and 880 Hz.
    Shell("python3 " + ShellQuote(std::string(RC_TEST_SOURCE_DIR) + "/testing/media/dtx_ogg.py") +
          " " + ShellQuote((dir / "dtx.ogg").string()) + " speech:1,dtx:1140,speech:1,dtx:600");
    const std::string live =
        "videotestsrc num-buffers={frames} pattern={pattern} ! video/x-raw,width=320,height=240,"
        "framerate=30/1 ! vp8enc deadline=1 ! queue ! webmmux streamable=true name=m ! OUT  "
        "audiotestsrc num-buffers={blocks} samplesperbuffer=960 freq={freq} ! "
        "audio/x-raw,rate=48000,channels=2 ! opusenc ! queue ! m.";
    MakeGst(fmt::format(fmt::runtime(live), fmt::arg("frames", 240), fmt::arg("pattern", "smpte"),
                        fmt::arg("blocks", 400), fmt::arg("freq", 440)),
            "first.webm");
    MakeGst(fmt::format(fmt::runtime(live), fmt::arg("frames", 180), fmt::arg("pattern", "ball"),
                        fmt::arg("blocks", 300), fmt::arg("freq", 880)),
            "second.webm");
    // Three appended files that differ: a larger frame and no audio, then an odd frame size.
    MakeGst(
        "videotestsrc num-buffers=60 pattern=ball ! video/x-raw,width=640,height=480,"
        "framerate=30/1 ! vp8enc deadline=1 ! webmmux streamable=true ! OUT",
        "large_mute.webm");
    std::string odd_part =
        fmt::format(fmt::runtime(live), fmt::arg("frames", 60), fmt::arg("pattern", "snow"),
                    fmt::arg("blocks", 100), fmt::arg("freq", 660));
    odd_part.replace(odd_part.find("width=320,height=240"), 20, "width=321,height=241");
    MakeGst(odd_part, "odd_part.webm");
    Append({"first.webm", "second.webm"}, "two.webm");
    Append({"second.webm", "large_mute.webm", "odd_part.webm"}, "mixed.webm");
  }
  static void Append(std::initializer_list<const char*> parts, const std::string& name) {
    std::ofstream all(dir / name, std::ios::binary);
    for (const char* part : parts) {
      std::ifstream in(dir / part, std::ios::binary);
      all << in.rdbuf();
    }
  }
  static void Shell(const std::string& cmd) {
    ASSERT_EQ(std::system(("timeout -s KILL 120 " + cmd).c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  // A gst-launch pipeline whose "OUT" is the sink writing the file.
  static void MakeGst(std::string pipeline, const std::string& name) {
    pipeline.replace(pipeline.find("OUT"), 3, "filesink location='" + (dir / name).string() + "'");
    std::string cmd = "timeout -s KILL 120 gst-launch-1.0 -q -e " + pipeline + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void Make(const std::string& args, const std::string& name) {
    std::string cmd = "ffmpeg -nostdin -v error -y " + args + " '" + (dir / name).string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Copies a generated source to a new name under the test directory.
  static std::string Source(const std::string& kind, const std::string& name) {
    return CopyOf("src" + kind, name);
  }
  static std::string CopyOf(const std::string& made, const std::string& name) {
    fs::path to = dir / name;
    fs::create_directories(to.parent_path());
    fs::copy_file(dir / made, to, fs::copy_options::overwrite_existing);
    return to.string();
  }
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
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (pclose(p) != 0) return "ffprobe failed";
    auto j = nlohmann::json::parse(out);
    std::string desc = j["format"]["format_name"].get<std::string>();
    for (const auto& s : j["streams"]) {
      desc += "|" + s["codec_name"].get<std::string>();
      if (s.contains("sample_rate"))
        desc += "," + s["sample_rate"].get<std::string>() + "," +
                std::to_string(s["channels"].get<int>());
    }
    return desc;
  }

  // Duration and the first video stream's frame size, as ffprobe reports them.
  struct Figures {
    double duration = 0;
    int width = 0, height = 0;
  };
  static Figures Measure(const std::string& path) {
    std::string cmd =
        "ffprobe -v error -show_entries format=duration:stream=codec_type,width,height -of json " +
        ShellQuote(path);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (pclose(p) != 0) return {};
    auto j = nlohmann::json::parse(out);
    Figures f;
    f.duration = std::stod(j["format"]["duration"].get<std::string>());
    for (const auto& st : j["streams"]) {
      if (st["codec_type"] == "video" && f.width == 0) {
        f.width = st["width"].get<int>();
        f.height = st["height"].get<int>();
      }
    }
    return f;
  }
  // The command line of the log's start line.
  static std::string StartedCommand(TestLogger& tl) {
    for (const auto& line : tl.sink->Lines()) {
      size_t at = line.find(",cmd=");
      if (line.rfind("info Start to convert file ", 0) == 0 && at != std::string::npos)
        return line.substr(at + 5);
    }
    return "<not started>";
  }

  TestLogger tl_;
  static inline fs::path dir;
};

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
    std::string in = Source(c.kind, "A/B/rec" + c.kind);
    auto out = ConvertRecordFile(*tl_.log, in, c.target, DefaultLimits());
    ASSERT_TRUE(out) << c.kind << ": " << out.error().text();
    EXPECT_EQ(*out, (dir / ("A/B/rec" + c.target)).string());
    EXPECT_EQ(Probe(*out), c.probe) << c.kind;
  }
}

// The probed hook hears what ffprobe read before ffmpeg writes anything, once, and never for a
// recording refused before ffmpeg starts.
TEST_F(ConvertRealTest, TheProbedHookHearsTheFiguresBeforeFfmpegStarts) {
  struct Case {
    std::string made, target;
    Invocation kind;
    int64_t width;  // of the probed video; 0: none
    int calls;
  } cases[] = {
      {"src.ts", ".mp4", Invocation::kRemux, 64, 1},
      {"src.webm", ".mp4", Invocation::kVideo, 64, 1},
      {"src.ogg", ".mp3", Invocation::kAudio, 0, 1},
      {"bomb.webm", ".mp4", Invocation::kVideo, 1920, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.made);
    const std::string in =
        CopyOf(c.made, "H/" + c.made + "/rec" + fs::path(c.made).extension().string());
    const fs::path out = fs::path(in).replace_extension(c.target);
    int calls = 0;
    TestLogger tl;
    auto converted = ConvertRecordFile(*tl.log, in, c.target, DefaultLimits(), nullptr, {},
                                       [&](Invocation kind, const Probed& probed) {
                                         ++calls;
                                         EXPECT_EQ(kind, c.kind);
                                         EXPECT_TRUE(probed.Read);
                                         EXPECT_EQ(probed.Width, c.width);
                                         EXPECT_FALSE(fs::exists(out)) << "ffmpeg already ran";
                                       });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(converted.ok(), c.calls == 1);
  }
}

TEST_F(ConvertRealTest, RecordingsThePlainInvocationsLoseConvertWithTheSmallestChange) {
  struct Case {
    std::string made, target;
    int width, height;    // of the output's frames; 0: audio
    std::string command;  // the invocation, with IN and OUT for the paths
  } cases[] = {
      // One black column and row make the frame even; a size that turns odd later is scaled to
      // the first frame's by ffmpeg itself.
      {"odd.webm", ".mp4", 642, 362, "video+pad"},
      {"turns_odd.webm", ".mp4", 640, 360, "video"},
      // Vorbis and FLAC are decoded with their own decoders.
      {"vorbis.ogg", ".mp3", 0, 0, "audio, own decoder"},
      {"flac.ogg", ".mp3", 0, 0, "audio, own decoder"},
  };
  for (const auto& c : cases) {
    std::string in = CopyOf(c.made, "R/" + c.made);
    std::string out = (dir / "R" / c.made).replace_extension(c.target).string();
    TestLogger tl;
    auto converted = ConvertRecordFile(*tl.log, in, c.target, DefaultLimits());
    ASSERT_TRUE(converted) << c.made << ": " << converted.error().text();
    Command want = c.command == "video+pad"
                       ? WithEvenFrameSize(ConvertVideoWithEncodeCodecsCommand(in, out))
                   : c.command == "video" ? ConvertVideoWithEncodeCodecsCommand(in, out)
                                          : ConvertAudioCommand(in, out, false);
    EXPECT_EQ(StartedCommand(tl), CommandLine(want)) << c.made;
    Figures source = Measure(in), result = Measure(*converted);
    EXPECT_NEAR(result.duration, source.duration, 0.15) << c.made;
    EXPECT_EQ(result.width, c.width) << c.made;
    EXPECT_EQ(result.height, c.height) << c.made;
    if (c.width == 0) {
      EXPECT_EQ(Probe(*converted), "mp3|mp3,48000,2") << c.made;
    }
  }
}

TEST_F(ConvertRealTest, EvenVideoAndOpusKeepThePlainInvocations) {
  for (std::string kind : {".webm", ".mkv", ".ogg"}) {
    std::string in = Source(kind, "K/rec" + kind);
    std::string out = (dir / "K/rec").string() + (kind == ".ogg" ? ".mp3" : ".mp4");
    TestLogger tl;
    auto converted =
        ConvertRecordFile(*tl.log, in, kind == ".ogg" ? ".mp3" : ".mp4", DefaultLimits());
    ASSERT_TRUE(converted) << kind << ": " << converted.error().text();
    Command want = kind == ".ogg" ? ConvertAudioCommand(in, out)
                                  : ConvertVideoWithEncodeCodecsCommand(in, out);
    EXPECT_EQ(StartedCommand(tl), CommandLine(want)) << kind;
  }
}

TEST_F(ConvertRealTest, AnOggWithoutAudioIsRefusedBeforeFfmpegStarts) {
  std::string in = CopyOf("video_only.ogg", "N/talk.ogg");
  TestLogger tl;
  const int64_t before = Failures("refused");
  auto out = ConvertRecordFile(*tl.log, in, ".mp3", DefaultLimits(), nullptr, "task-n");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ErrNoAudioStream);
  EXPECT_EQ(out.error().text(), "recording has no audio stream");
  EXPECT_EQ(StartedCommand(tl), "<not started>");
  EXPECT_EQ(Failures("refused") - before, 1);
  EXPECT_EQ(tl.sink->FailureRecord()["task_id"], "task-n");
  EXPECT_FALSE(fs::exists(dir / "N/talk.mp3"));
}

TEST_F(ConvertRealTest, APlaylistPosingAsARecordingNeverReadsTheFilesItNames) {
  // An HLS playlist named like a transport stream, naming a local recording: read by content it
  // would be "converted" into a copy of that recording.
  Make("-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v libx264 -f mpegts", "local.ts");
  fs::create_directories(dir / "H");
  std::ofstream(dir / "H/rec.ts") << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\n"
                                  << (dir / "local.ts").string() << "\n#EXT-X-ENDLIST\n";
  auto out = ConvertRecordFile(*tl_.log, (dir / "H/rec.ts").string(), ".mp4", DefaultLimits());
  ASSERT_FALSE(out) << "the playlist was converted";
  EXPECT_EQ(out.error().text().rfind("exit status ", 0), 0u) << out.error().text();
  EXPECT_FALSE(fs::exists(dir / "H/rec.mp4"));

  // The same for the other kinds: each is read only as its own format.
  for (std::string kind : {".webm", ".mkv", ".ogg"}) {
    fs::copy_file(dir / "H/rec.ts", dir / ("H/rec" + kind), fs::copy_options::overwrite_existing);
    auto other = ConvertRecordFile(*tl_.log, (dir / ("H/rec" + kind)).string(),
                                   kind == ".ogg" ? ".mp3" : ".mp4", DefaultLimits());
    EXPECT_FALSE(other) << kind;
  }
}

TEST_F(ConvertRealTest, AwkwardPathsReachFfmpegWhole) {
  std::string odd = "sp ace 'q' \"dq\" $HOME ;x &y/we ird $x`id`.ogg";
  std::string in = Source(".ogg", odd);
  auto out = ConvertRecordFile(*tl_.log, in, ".mp3", DefaultLimits());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(Probe(*out), "mp3|mp3,48000,2");

  // Relative paths that ffmpeg would read as an option or a protocol.
  std::string old_cwd = fs::current_path();
  fs::current_path(dir);
  Source(".ogg", "-talk.ogg");
  Source(".ogg", "concat:talk.ogg");
  auto dash = ConvertRecordFile(*tl_.log, "-talk.ogg", ".mp3", DefaultLimits());
  auto colon = ConvertRecordFile(*tl_.log, "concat:talk.ogg", ".mp3", DefaultLimits());
  fs::current_path(old_cwd);
  ASSERT_TRUE(dash) << dash.error().text();
  ASSERT_TRUE(colon) << colon.error().text();
  EXPECT_EQ(*dash, "-talk.mp3");
  EXPECT_EQ(Probe((dir / "-talk.mp3").string()), "mp3|mp3,48000,2");
  EXPECT_EQ(Probe((dir / "concat:talk.mp3").string()), "mp3|mp3,48000,2");
}

TEST_F(ConvertRealTest, FailuresGiveExitStatus) {
  std::string bad = (dir / "bad.ts").string();
  std::ofstream(bad) << "this is not a transport stream";
  TestLogger tl;
  const int64_t before = Failures("exit_status");
  auto out = ConvertRecordFile(*tl.log, bad, ".mp4", DefaultLimits(), nullptr, "task-bad");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "exit status 1");
  EXPECT_EQ(Failures("exit_status") - before, 1);
  // Why, in ffmpeg's own words, beside the task's unchanged error text.
  auto record = tl.sink->FailureRecord();
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["task_id"], "task-bad");
  EXPECT_EQ(record["reason"], "exit_status");
  const std::string said = record["ffmpeg_stderr"].get<std::string>();
  EXPECT_NE(said.find("bad.ts: could not find codec parameters"), std::string::npos) << said;
  EXPECT_LE(said.size(), 4096u);

  // The audio transcode does not overwrite: ffmpeg's question finds no answer on stdin.
  std::string in = Source(".ogg", "again/talk.ogg");
  std::ofstream((dir / "again/talk.mp3").string()) << "keep me";
  out = ConvertRecordFile(*tl_.log, in, ".mp3", DefaultLimits());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "exit status 1");
  std::ifstream kept((dir / "again/talk.mp3").string());
  std::string content((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(content, "keep me");
}

// The mean of the picture shown at second t, in grey (0 black, 255 white).
double MeanGreyAt(const std::string& path, int t) {
  // One frame a second, as shown then (a seek would give the first frame after t).
  std::string cmd = fmt::format(
      "ffmpeg -nostdin -v error -i '{}' -vf \"fps=1,select='eq(n\\,{})',scale=16:16,format=gray\" "
      "-frames:v 1 -f rawvideo -",
      path, t);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  unsigned char buf[256];
  size_t n = fread(buf, 1, sizeof buf, p);
  pclose(p);
  if (n != sizeof buf) return -1;
  double sum = 0;
  for (unsigned char b : buf) sum += b;
  return sum / sizeof buf;
}

// The mean volume in dB of [t, t + 0.5) s of an audio file.
double MeanVolumeAt(const std::string& path, double t) {
  std::string cmd = fmt::format(
      "ffmpeg -nostdin -v info -ss {} -t 0.5 -i '{}' -af volumedetect -f null - 2>&1", t, path);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  size_t at = out.find("mean_volume: ");
  return at == std::string::npos ? 0 : std::stod(out.substr(at + 13));
}

TEST_F(ConvertRealTest, SoundRecordingsConvertWhole) {
  enum Form { kPlain, kFramesAtTheirTimes, kGapsAsSilence, kAppended };
  struct Case {
    std::string made;
    Form form;
    double duration, tolerance;  // of the output
    int width, height;           // of the output's frames; 0: audio
    std::string streams;         // of the output, as Probe gives them
  } cases[] = {
      // Refused once for their size, rate or bytes a second: converted as the plain invocation
      // converts them.
      {"5k.webm", kPlain, 2, 0.1, 5120, 2880, "mov,mp4,m4a,3gp,3g2,mj2|h264"},
      {"6k.webm", kPlain, 1, 0.1, 6016, 3384, "mov,mp4,m4a,3gp,3g2,mj2|h264"},
      {"144.mkv", kPlain, 2, 0.1, 1280, 720, "mov,mp4,m4a,3gp,3g2,mj2|h264|aac,48000,2"},
      {"low.mkv", kPlain, 660, 1.1, 320, 240, "mov,mp4,m4a,3gp,3g2,mj2|h264"},
      {"lowrate.ogg", kPlain, 1200, 0.1, 0, 0, "mp3|mp3,48000,2"},
      // Converted wrongly by the plain invocation: 749 s for 600, 89 s for 1742, 8 s for 14.
      {"slides.webm", kFramesAtTheirTimes, 600, 1.0, 1280, 720, "mov,mp4,m4a,3gp,3g2,mj2|h264"},
      {"dtx.ogg", kGapsAsSilence, 1742, 0.5, 0, 0, "mp3|mp3,48000,2"},
      {"two.webm", kAppended, 14, 0.1, 320, 240, "mov,mp4,m4a,3gp,3g2,mj2|h264|aac,48000,2"},
      // Later frames scaled to the first file's size, silence for the file without audio.
      {"mixed.webm", kAppended, 10, 0.1, 320, 240, "mov,mp4,m4a,3gp,3g2,mj2|h264|aac,48000,2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.made);
    const std::string kind(recording::Extension(c.made));
    const std::string target = kind == ".ogg" ? ".mp3" : ".mp4";
    std::string in = CopyOf(c.made, "W/" + c.made);
    std::string out = (dir / "W" / c.made).replace_extension(target).string();
    TestLogger tl;
    auto converted = ConvertRecordFile(*tl.log, in, target, DefaultLimits());
    ASSERT_TRUE(converted) << converted.error().text();
    const std::string started = StartedCommand(tl);
    const Command plain = kind == ".ogg" ? ConvertAudioCommand(in, out)
                                         : ConvertVideoWithEncodeCodecsCommand(in, out);
    switch (c.form) {
      case kPlain: EXPECT_EQ(started, CommandLine(plain)); break;
      case kFramesAtTheirTimes:
        EXPECT_EQ(started, CommandLine(WithFramesAtTheirTimes(plain)));
        break;
      case kGapsAsSilence: EXPECT_EQ(started, CommandLine(WithGapsAsSilence(plain))); break;
      case kAppended:
        EXPECT_NE(started.find(" -filter_complex "), std::string::npos) << started;
        EXPECT_NE(started.find("concat=n="), std::string::npos) << started;
        break;
    }
    Figures result = Measure(*converted);
    EXPECT_NEAR(result.duration, c.duration, c.tolerance);
    EXPECT_EQ(result.width, c.width);
    EXPECT_EQ(result.height, c.height);
    EXPECT_EQ(Probe(*converted), c.streams);
  }
  // Each part at its own time: the slide's box from 150 s on, the speech after 19 minutes of
  // silence, the second file's ball on black after the first file's colour bars.
  const std::string w = (dir / "W").string();
  EXPECT_GT(MeanGreyAt(w + "/slides.mp4", 100), 230);
  EXPECT_GT(MeanGreyAt(w + "/slides.mp4", 100) - MeanGreyAt(w + "/slides.mp4", 200), 8);
  EXPECT_GT(MeanVolumeAt(w + "/dtx.mp3", 0.3), -35);
  EXPECT_LT(MeanVolumeAt(w + "/dtx.mp3", 600), -45);
  EXPECT_GT(MeanVolumeAt(w + "/dtx.mp3", 1141.3), -35);
  EXPECT_LT(MeanVolumeAt(w + "/dtx.mp3", 1500), -45);
  EXPECT_GT(MeanGreyAt(w + "/two.mp4", 4), 60);
  EXPECT_LT(MeanGreyAt(w + "/two.mp4", 11), 40);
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

TEST_F(ConvertRealTest, PoisonRecordingsAreRefusedBeforeFfmpegStarts) {
  for (std::string kind : {".webm", ".mkv", ".ogg"}) {
    std::string in = CopyOf("bomb" + kind, "P/bomb" + kind);
    std::string target = kind == ".ogg" ? ".mp3" : ".mp4";
    TestLogger tl;
    auto out = ConvertRecordFile(*tl.log, in, target, DefaultLimits());
    ASSERT_FALSE(out) << kind;
    EXPECT_TRUE(errors::Is(out.error(), ErrImplausibleRecording)) << out.error().text();
    // Two frames ten hours apart, two seconds of sound ten hours apart: what the packets hold.
    EXPECT_TRUE(std::regex_match(
        out.error().text(),
        std::regex(kind == ".ogg"
                       ? "recording refused: its audio holds no sound for 3600[0-9] s of 3600[0-9] "
                         "s, more than 14400 s \\(CONVERT_MAX_SILENCE_SEC\\)"
                       : "recording refused: it holds no video frame for 3600[0-9] s, more than "
                         "3600 s \\(CONVERT_MAX_FRAME_GAP_SEC\\)")))
        << out.error().text();
    // ffmpeg never started: the refusal's line is the only one.
    auto lines = tl.sink->Lines();
    ASSERT_EQ(lines.size(), 1u) << kind;
    EXPECT_EQ(lines[0].rfind("error Failed to convert file ", 0), 0u) << lines[0];
    EXPECT_EQ(tl.sink->FailureRecord()["reason"], "refused");
    EXPECT_FALSE(fs::exists(dir / ("P/bomb" + target))) << kind;
  }
  ExpectNoChildren();
}

TEST_F(ConvertRealTest, FfmpegThatPassesABoundIsKilledAndNamesIt) {
  // Each bound in turn is what ends a transcode of 5K frames (seconds of work, and the encoder
  // threads of every core the machine has) and a remux.
  const Limits open = DefaultLimits();
  struct Case {
    const char* name;
    std::string input;
    std::function<void(Limits&)> set;
    std::string error;  // regular expression
  } cases[] = {
      {"wall time", "5k.webm", [](Limits& l) { l.TimeoutSec = 1, l.TimeoutPercent = 0; },
       "conversion exceeded 1 s \\(CONVERT_TIMEOUT_SEC \\+ CONVERT_TIMEOUT_PERCENT of 14 s of "
       "media\\)"},
      {"cpu time", "5k.webm", [](Limits& l) { l.CpuSec = 1, l.CpuPercent = 0; },
       "conversion exceeded 1 s of CPU time \\(CONVERT_CPU_SEC \\+ CONVERT_CPU_PERCENT of 14 s "
       "of media\\)"},
      {"memory", "5k.webm", [](Limits& l) { l.MemoryMB = 100; },
       "conversion exceeded 100 MiB of memory \\(CONVERT_MEMORY_MB\\)"},
      {"output size", "src.ts", [](Limits& l) { l.OutputMB = 0, l.OutputPercent = 10; },
       "conversion output exceeded [0-9]+ bytes \\(CONVERT_OUTPUT_MB \\+ CONVERT_OUTPUT_PERCENT of "
       "[0-9]+ bytes\\)"},
  };
  for (const auto& c : cases) {
    Limits limits = open;
    c.set(limits);
    std::string kind(recording::Extension(c.input));
    std::string in = CopyOf(c.input, std::string("L/") + c.name + kind);
    auto out = ConvertRecordFile(*tl_.log, in, kind == ".ogg" ? ".mp3" : ".mp4", limits);
    ASSERT_FALSE(out) << c.name;
    EXPECT_TRUE(errors::Is(out.error(), process::ErrLimitExceeded)) << c.name;
    EXPECT_TRUE(std::regex_match(out.error().text(), std::regex(c.error))) << out.error().text();
    ExpectNoChildren();
  }
}

// NOLINTEND(bugprone-command-processor)
}  // namespace
}  // namespace rc::ffmpeg
