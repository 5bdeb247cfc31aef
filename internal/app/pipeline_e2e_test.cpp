// End-to-end: conversions and their outcomes: every kind of recording, recordings of two muxers
// against their invocation by hand, an outcome across a restart of the records service, several
// transfer streams. The real record_converter binary against the real
// S3 server (RC_TEST_S3_*), the platform stand-in and the real ffmpeg
// (pipeline_fixture_for_test.h).
#include "internal/app/pipeline_fixture_for_test.h"

#include <gtest/gtest.h>

namespace rc::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::PipelineTest;
using app::testing::RunCommand;
using app::testing::Slurp;
using app::testing::WriteFile;

// One service run handles the whole backlog. Each task id is the key under which its report and
// record are looked up later, so an id must stay unique here and match the tables of expected
// outcomes below.
TEST_F(PipelineTest, ConvertsEveryKindReportsEveryOutcomeAndHoldsTheLimit) {
  // Sources of every kind, one of them only in the old storage.
  Put(bucket_, "e2e/ev1/rec.ts", Sample(".ts"));
  Put(bucket_, "e2e/ev1/cam.webm", Sample(".webm"));
  Put(bucket_, "e2e/ev1/screen.mkv", Sample(".mkv"));
  Put(bucket_, "e2e/ev2/talk.ogg", Sample(".ogg"));
  Put(bucket_, "e2e/ev2/ready.mp4", Sample(".mp4"));
  // The result of this task is later read from the current storage, so the test covers both
  // finding a source in the old bucket and writing the result to the new one.
  Put(oldBucket_, "e2e/ev3/old.ts", Sample(".ts"));
  Put(bucket_, "e2e/ev4/second.ts", Sample(".ts"));
  // An encrypted WebM, encrypted and keyed with the openssl tool: the record key (OFB over the
  // file) sealed under the organisation's master key (CBC), as the platform stores it.
  const crypto::Keychain recordKey = *crypto::NewRandomKeychain(32, 16);
  // The key and the IV are sealed as raw bytes from files, not as hex text. The hex form appears
  // twice: as arguments to the openssl tool and as the text the task carries.
  WriteFile(tmp_ + "/cam.webm", Sample(".webm"));
  ASSERT_TRUE(OpenSsl("aes-256-ofb", false, recordKey.KeyHexString(),
                      recordKey.InitVectorHexString(), tmp_ + "/cam.webm", tmp_ + "/cam.webm.enc"));
  WriteFile(tmp_ + "/rk.key", recordKey.Key);
  WriteFile(tmp_ + "/rk.iv", recordKey.InitVector);
  const std::string mk = masterKey_.KeyHexString(), miv = masterKey_.InitVectorHexString();
  // CBC pads its input to the next full 16-byte block, and adds a whole block when the input
  // already fits. The 32-byte key becomes 48 bytes or 96 hex digits, and the 16-byte IV becomes 32
  // bytes or 64 digits.
  ASSERT_TRUE(OpenSsl("aes-256-cbc", false, mk, miv, tmp_ + "/rk.key", tmp_ + "/rk.key.sealed"));
  ASSERT_TRUE(OpenSsl("aes-256-cbc", false, mk, miv, tmp_ + "/rk.iv", tmp_ + "/rk.iv.sealed"));
  const std::string keyText = text::HexEncode(Slurp(tmp_ + "/rk.key.sealed"));
  const std::string ivText = text::HexEncode(Slurp(tmp_ + "/rk.iv.sealed"));
  Put(bucket_, "e2e/ev5/cam.webm.enc", Slurp(tmp_ + "/cam.webm.enc"));
  // Broken inputs.
  Put(bucket_, "e2e/bad/rec.avi", Sample(".mkv"));
  Put(bucket_, "e2e/bad/broken.webm", std::string(20000, '\x42'));
  // A transport stream has packets of 188 bytes, so 700 bytes hold three whole packets (564 bytes)
  // and 136 bytes of a fourth: the start looks right but there is nothing to convert.
  Put(bucket_, "e2e/bad/cut.ts", Sample(".ts").substr(0, 700));
  // The body is the same good ciphertext that converts under "enc", so the failures of this task
  // and the next come from the keys and not from the file.
  Put(bucket_, "e2e/bad/badkey.webm.enc", Slurp(tmp_ + "/cam.webm.enc"));
  Put(bucket_, "e2e/bad/shortmaster.webm.enc", Slurp(tmp_ + "/cam.webm.enc"));
  AddEvent("ev-short", "org-short");
  // Ten hex digits decode to a master key of 5 bytes, which is the number the expected error text
  // ends with. The IV is a good one, so the key size is what gets refused.
  standin_->SetMasterKey("org-short", {"0011223344", masterKey_.InitVectorHexString()});

  Enqueue("ts", "e2e/ev1/rec.ts");
  Enqueue("webm", "e2e/ev1/cam.webm");
  Enqueue("mkv", "e2e/ev1/screen.mkv");
  Enqueue("ogg", "e2e/ev2/talk.ogg");
  Enqueue("mp4", "e2e/ev2/ready.mp4");
  // No object is stored under this path and the keys are not real ones, yet the task must succeed:
  // a file that is already an MP4 is reported as it stands, without a conversion.
  Enqueue("mp4enc", "e2e/ev2/sealed.mp4.enc", "aa11", "bb22");
  Enqueue("old", "e2e/ev3/old.ts");
  Enqueue("second", "e2e/ev4/second.ts");
  Enqueue("enc", "e2e/ev5/cam.webm.enc", keyText, ivText);
  // The object is the Matroska sample that converts as "screen.mkv", so "unknown file type" is a
  // verdict on the extension and not on the content.
  Enqueue("avi", "e2e/bad/rec.avi");
  Enqueue("missing", "e2e/bad/none.ts");
  Enqueue("broken", "e2e/bad/broken.webm");
  Enqueue("cut", "e2e/bad/cut.ts");
  // Replacing the first two digits with "zz" keeps the text at its full length, so decoding fails
  // on the characters and not on a wrong size.
  Enqueue("badkey", "e2e/bad/badkey.webm.enc", "zz" + keyText.substr(2), ivText);
  Enqueue("shortmaster", "e2e/bad/shortmaster.webm.enc", keyText, ivText, "ev-short");
  Enqueue("hostile", "../escape.ts");

  // The queue is filled before the service starts, so more tasks are waiting than may run at once
  // and the concurrency limit is really reached.
  StartService();
  ASSERT_TRUE(WaitForReports()) << Slurp(tmp_ + "/stderr");

  auto reports = Reports();
  auto records = Records();
  const std::map<std::string, std::string> converted = {
      {"ts", "e2e/ev1/rec.mp4"},
      {"webm", "e2e/ev1/cam.mp4"},
      {"mkv", "e2e/ev1/screen.mp4"},
      {"ogg", "e2e/ev2/talk.mp3"},
      {"old", "e2e/ev3/old.mp4"},
      {"second", "e2e/ev4/second.mp4"},
      {"enc", "e2e/ev5/cam.mp4.enc"},
      {"mp4", "e2e/ev2/ready.mp4"},
      {"mp4enc", "e2e/ev2/sealed.mp4.enc"},
  };
  for (const auto& [id, key] : converted) {
    SCOPED_TRACE(id);
    // Presence is asserted before the element is used, because operator[] would insert an empty
    // message for an unknown id and the checks after it would then describe that empty message.
    ASSERT_TRUE(reports.count(id));
    EXPECT_EQ(reports[id].status(), vazureza::job_success) << reports[id].error();
    EXPECT_EQ(reports[id].error(), "");
    ASSERT_TRUE(records.count(id));
    EXPECT_EQ(records[id].s3_file_path(), key);
    EXPECT_EQ(records[id].event_id(), "ev-1");
    // The expected start depends on the length of the task id: "ts" gives 1700000002 and "second"
    // gives 1700000006. A record filled from a task with an id of another length would show up
    // here.
    EXPECT_EQ(records[id].start_at().seconds(), 1700000000 + static_cast<int>(id.size()));
    EXPECT_EQ(records[id].end_at().seconds(), 1700000900);
    // These two are passed through. For "mp4enc" there is no object to fetch, and for "mp4" the
    // object under that key is the source itself, so finding it would prove nothing.
    if (id != "mp4enc" && id != "mp4") {
      auto object = Get(key);
      ASSERT_TRUE(object.has_value()) << key << " was not uploaded to the current storage";
      // The container is recognised by its first bytes: an ID3 tag opens the MP3, and an MP4
      // starts with a 4-byte box size followed by the type "ftyp". The "enc" result is ciphertext,
      // so its content is checked after decryption.
      if (id == "ogg") {
        EXPECT_EQ(object->substr(0, 3), "ID3");
      } else if (id != "enc") {
        EXPECT_EQ(object->substr(4, 4), "ftyp");
      }
    }
    if (id != "enc" && id != "mp4enc") {
      EXPECT_EQ(records[id].file_enc_key(), "");
      EXPECT_EQ(records[id].file_enc_iv(), "");
    }
  }
  // The key texts must come back unchanged. Two bytes are no valid sealed key, so an attempt to
  // open them would have failed the task.
  EXPECT_EQ(records["mp4enc"].file_enc_key(), "aa11");
  EXPECT_EQ(records["mp4enc"].file_enc_iv(), "bb22");

  // The encrypted result decrypts with the openssl tool under the master key to a playable MP4.
  {
    const auto& rec = records["enc"];
    // The sizes follow from the padding: 48 sealed bytes for a 32-byte key and 32 for a 16-byte
    // IV, each byte written as two hex digits.
    ASSERT_EQ(rec.file_enc_key().size(), 96u);
    ASSERT_EQ(rec.file_enc_iv().size(), 64u);
    WriteFile(tmp_ + "/out.key.sealed", *text::HexDecode(rec.file_enc_key()));
    WriteFile(tmp_ + "/out.iv.sealed", *text::HexDecode(rec.file_enc_iv()));
    ASSERT_TRUE(OpenSsl("aes-256-cbc", true, mk, miv, tmp_ + "/out.key.sealed", tmp_ + "/out.key"));
    ASSERT_TRUE(OpenSsl("aes-256-cbc", true, mk, miv, tmp_ + "/out.iv.sealed", tmp_ + "/out.iv"));
    std::string fileKey = Slurp(tmp_ + "/out.key"), fileIv = Slurp(tmp_ + "/out.iv");
    ASSERT_EQ(fileKey.size(), 32u);
    ASSERT_EQ(fileIv.size(), 16u);
    // The loop above has already asserted that this object exists, so the optional can be
    // dereferenced here.
    WriteFile(tmp_ + "/out.mp4.enc", *Get("e2e/ev5/cam.mp4.enc"));
    ASSERT_TRUE(OpenSsl("aes-256-ofb", true, text::HexEncode(fileKey), text::HexEncode(fileIv),
                        tmp_ + "/out.mp4.enc", tmp_ + "/out.mp4"));
    // OFB has no padding or integrity check, so openssl succeeds even with a wrong key and merely
    // writes noise. It is ffprobe finding both streams that proves the key and the IV belong to
    // the file.
    auto [status, streams] = RunCommand({"ffprobe", "-v", "error", "-show_entries",
                                         "stream=codec_name", "-of", "csv=p=0", tmp_ + "/out.mp4"},
                                        tmp_ + "/ffprobe");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(streams, "h264\naac\n");
  }

  // Failures, with their exact texts.
  auto missing = repositories::getObject(*s3_, oldBucket_, "e2e/bad/none.ts");
  // The expected text comes from a real failed read of the old bucket, so it follows the server's
  // own wording. It also fixes which storage's error is reported when neither has the source.
  ASSERT_FALSE(missing.ok());
  auto badKey = crypto::NewKeychainFromHexStrings("zz" + keyText.substr(2), ivText);
  const std::map<std::string, std::string> failed = {
      {"avi", "unknown file type"},
      {"missing", "S3 error: " + missing.error().text()},
      {"broken", "exit status 1"},
      {"cut", "exit status 1"},
      {"badkey", "decrypt record: create decryption key: " + badKey.error().text()},
      {"shortmaster", "create key encrypter from master key: invalid key size: 5"},
      {"hostile", "invalid source path \"../escape.ts\": \"..\" path component"},
  };
  for (const auto& [id, text] : failed) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(reports.count(id));
    EXPECT_EQ(reports[id].status(), vazureza::error);
    EXPECT_EQ(reports[id].error(), text);
    // A failed task gives a report but no record, so the platform never gets a path to a file that
    // was not made.
    EXPECT_FALSE(records.count(id));
  }
  // Joined to a base directory, "../escape.ts" lands in that directory's parent. Both the
  // fixture's directory and the parent of the working directory are checked.
  EXPECT_FALSE(fs::exists(tmp_ + "/escape.ts"));
  EXPECT_FALSE(fs::exists(fs::path(workingDir_).parent_path() / "escape.ts"));

  // The backlog ran two at a time, never more.
  EXPECT_EQ(MaxConcurrentFfmpeg(), 2);
  // Nine is the sum of the seven tasks that convert (ts, webm, mkv, ogg, old, second, enc) and the
  // two that fail inside ffmpeg (broken, cut). The others end without needing it. More runs are
  // allowed, since a task may start ffmpeg more than once.
  EXPECT_GE(FfmpegRuns(), 9);

  // No task left anything behind, failed ones (decrypted copies among them) included.
  EXPECT_FALSE(fs::exists(workingDir_ + "/e2e/ev1"));
  EXPECT_FALSE(fs::exists(workingDir_ + "/e2e/bad"));
  // This has to be checked while the service is still running: after the stop the whole working
  // directory is gone, and the check would pass whatever the tasks had left.
  EXPECT_FALSE(fs::exists(workingDir_ + "/e2e"));

  // ffmpeg ran with the search path and nothing of the service's secrets.
  const std::string childEnv = Slurp(countDir_ + "/environ");
  // Finding PATH also shows that the environment was captured at all. With an empty file the two
  // checks for absent strings would pass without meaning anything.
  EXPECT_NE(childEnv.find("PATH="), std::string::npos);
  EXPECT_EQ(childEnv.find(secretKey_), std::string::npos);
  EXPECT_EQ(childEnv.find("S3_"), std::string::npos) << childEnv;

  EXPECT_EQ(StopWith(SIGTERM), 0) << Slurp(tmp_ + "/stderr");
  EXPECT_FALSE(fs::exists(workingDir_));
  EXPECT_GE(standin_->PurgeCalls(), 1) << "the cleaner ran";
}

// Duration, stream codecs and first frame size of a media file, as ffprobe reports them.
struct MediaFigures {
  // Stays at -1 when ffprobe fails or the container states no duration, so that case differs from
  // a real length of zero.
  double duration = -1;
  std::string codecs;  // "h264,aac"
  int width = 0, height = 0;
};

TEST_F(PipelineTest, RealisticRecordingsFromTwoMuxersConvertAsTheirInvocationByHand) {
  auto figures = [&](const std::string& path) {
    auto [status, out] =
        RunCommand({"ffprobe", "-v", "error", "-show_entries",
                    "format=duration:stream=codec_name,width,height", "-of", "json", path},
                   tmp_ + "/ffprobe");
    MediaFigures f;
    if (status != 0) return f;
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object, and
    // the function returns the default figures instead of throwing.
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (!j.is_object() || !j["format"].is_object()) return f;
    // ffprobe writes the duration as a quoted string, so the default is a string too and the
    // number is parsed from it.
    f.duration = std::stod(j["format"].value("duration", "-1"));
    for (const auto& st : j["streams"]) {
      f.codecs += (f.codecs.empty() ? "" : ",") + st.value("codec_name", "?");
      // Audio streams have no width, so the size is that of the first video stream.
      if (st.contains("width") && f.width == 0) {
        f.width = st["width"].get<int>();
        f.height = st["height"].get<int>();
      }
    }
    return f;
  };
  // A gst-launch pipeline whose "OUT" is the sink writing the file.
  auto gst = [&](std::string pipeline, const std::string& name) {
    // The pipeline is taken by value because it is edited here. Each one must contain "OUT":
    // without it find returns npos and replace throws.
    pipeline.replace(pipeline.find("OUT"), 3, "filesink location='" + tmp_ + "/" + name + "'");
    auto [status, out] = RunCommand(
        {"sh", "-c", "timeout -s KILL 120 gst-launch-1.0 -q -e " + pipeline + " >/dev/null"},
        tmp_ + "/gst");
    // A failed assertion leaves this lambda and not the test, which goes on to the next file. The
    // same holds for ffmpegMake.
    ASSERT_EQ(status, 0) << pipeline;
  };
  auto ffmpegMake = [&](const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("-y");
    argv.push_back(tmp_ + "/" + name);
    ASSERT_EQ(RunCommand(argv, tmp_ + "/make").first, 0) << name;
  };
  const std::string video = "video/x-raw,width=320,height=240,framerate=30/1";
  // GStreamer, as browsers' and SFUs' recorders write: live WebM without duration or cues, a
  // Matroska of VP8 and Vorbis, Opus in Ogg; and the two kinds the plain invocations lose.
  gst("webmmux name=m streamable=true ! OUT  videotestsrc num-buffers=60 ! " + video +
          " ! vp8enc deadline=1 ! m.  audiotestsrc num-buffers=100 ! audioconvert ! opusenc ! m.",
      "live.webm");
  gst("matroskamux name=m ! OUT  videotestsrc num-buffers=60 ! " + video +
          " ! vp8enc deadline=1 ! m.  audiotestsrc num-buffers=100 ! audioconvert ! vorbisenc ! m.",
      "vorbis.mkv");
  gst("audiotestsrc num-buffers=150 ! audioconvert ! opusenc ! oggmux ! OUT", "opus.ogg");
  // Both dimensions are odd. H.264 in yuv420p halves the colour planes in each direction and needs
  // even ones, so the plain invocation fails on this file.
  gst("videotestsrc num-buffers=60 ! video/x-raw,width=641,height=361,framerate=30/1 ! vp8enc "
      "deadline=1 ! webmmux ! OUT",
      "odd.webm");
  gst("audiotestsrc num-buffers=150 ! audioconvert ! vorbisenc ! oggmux ! OUT", "vorbis.ogg");
  // ffmpeg: VP9 and Opus starting at one hour, H.264 in Matroska, a transport stream.
  const std::vector<std::string> lavfi = {
      "-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=15",
      "-f", "lavfi", "-i", "sine=duration=2"};
  // The extra options come after both inputs, so ffmpeg applies them to the output file that
  // ffmpegMake appends last.
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> args = lavfi;
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  ffmpegMake(with({"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a",
                   "libopus", "-output_ts_offset", "3600", "-shortest"}),
             "late.webm");
  ffmpegMake(with({"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest"}),
             "h264.mkv");
  ffmpegMake(
      with({"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", "-f", "mpegts"}),
      "cam.ts");

  struct Case {
    std::string name, target;
    bool lost_by_hand;  // the plain invocation fails on it
  } cases[] = {
      {"live.webm", ".mp4", false}, {"vorbis.mkv", ".mp4", false}, {"opus.ogg", ".mp3", false},
      {"late.webm", ".mp4", false}, {"h264.mkv", ".mp4", false},   {"cam.ts", ".mp4", false},
      {"odd.webm", ".mp4", true},   {"vorbis.ogg", ".mp3", true},
  };
  for (const auto& c : cases) {
    // The file name serves as the object name and the task id as well, which lets the loop below
    // find everything from the case alone.
    Put(bucket_, "e2e/real/" + c.name, Slurp(tmp_ + "/" + c.name));
    Enqueue(c.name, "e2e/real/" + c.name);
  }
  StartService();
  ASSERT_TRUE(WaitForReports()) << Slurp(tmp_ + "/stderr");
  auto reports = Reports();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(reports.count(c.name));
    ASSERT_EQ(reports[c.name].status(), vazureza::job_success) << reports[c.name].error();
    // Results are named by stem and target, so that pair must be unique: "vorbis.mkv" and
    // "vorbis.ogg" share a stem but end as vorbis.mp4 and vorbis.mp3.
    const std::string stem = c.name.substr(0, c.name.rfind('.'));
    auto object = Get("e2e/real/" + stem + c.target);
    ASSERT_TRUE(object.has_value());
    const std::string mine = tmp_ + "/service-" + stem + c.target;
    WriteFile(mine, *object);

    // The invocation as it is written, by hand on the same file.
    const std::string in = tmp_ + "/" + c.name, out = tmp_ + "/hand-" + stem + c.target;
    std::vector<std::string> hand;
    if (c.name.ends_with(".ts")) {
      hand = {"ffmpeg", "-fflags", "+genpts+igndts", "-loglevel", "warning", "-i", in, "-vcodec",
              "copy",   "-acodec", "copy",           "-threads",  "1",       "-y", out};
    } else if (c.name.ends_with(".ogg")) {
      // Placed before -i, "-c:a libopus" chooses the decoder for the input. It suits opus.ogg, but
      // vorbis.ogg holds another codec and the command fails on it.
      hand = {"ffmpeg",     "-c:a", "libopus", "-i",  in,      "-write_xing", "0", "-acodec",
              "libmp3lame", "-b:a", "128k",    "-ar", "48000", "-ac",         "2", out};
    } else {
      hand = {"ffmpeg", "-i",        in,           "-max_muxing_queue_size",
              "9999",   "-c:v",      "libx264",    "-r",
              "30",     "-preset",   "veryfast",   "-crf",
              "23",     "-pix_fmt",  "yuv420p",    "-tune",
              "film",   "-movflags", "+faststart", "-maxrate",
              "8000K",  "-bufsize",  "10000K",     "-c:a",
              "aac",    "-ac",       "2",          "-ar",
              "48000",  "-b:a",      "128K",       "-y",
              out};
    }
    // Inserted right after the program name, where it is a global option and separates no other
    // option from its value. It keeps ffmpeg from reading the test's standard input.
    hand.insert(hand.begin() + 1, "-nostdin");
    const int byHand = RunCommand(hand, tmp_ + "/hand").first;
    const MediaFigures got = figures(mine), source = figures(in);
    if (c.lost_by_hand) {
      EXPECT_NE(byHand, 0) << "the plain invocation converts it after all";
      // There is no output by hand to compare with, so the source gives the expected length. The
      // tolerance is wider than below because encoding anew pads and rounds to whole frames.
      EXPECT_NEAR(got.duration, source.duration, 0.15);
      EXPECT_EQ(got.codecs, c.target == ".mp3" ? "mp3" : "h264");
      // An odd width or height adds one to the sum: 641x361 left as it was would give 2. For the
      // MP3 both are 0 and the check holds trivially.
      EXPECT_EQ(got.width % 2 + got.height % 2, 0);
      continue;
    }
    ASSERT_EQ(byHand, 0);
    const MediaFigures want = figures(out);
    EXPECT_NEAR(got.duration, want.duration, 0.05);
    EXPECT_EQ(got.codecs, want.codecs);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
  }
  EXPECT_EQ(StopWith(SIGTERM), 0);
}

TEST_F(PipelineTest, AnOutcomeSurvivesARestartOfTheRecordsService) {
  // The task ends while the records service is down: its record and report wait for it and
  // arrive once it is back, each once.
  Put(bucket_, "e2e/restart/rec.ts", Sample(".ts"));
  Enqueue("restart", "e2e/restart/rec.ts");
  // The delay keeps the conversion going long enough for the records service to be shut down
  // between the start of ffmpeg and the end of the task.
  StartService({{"RC_FFMPEG_DELAY", "2"}, {"SCANNING_FOR_NEW_TASKS_TIME_SEC", "1"}});
  auto started = [&] { return Slurp(countDir_ + "/log").find("started") != std::string::npos; };
  // Polls for at most 600 times 50 ms, about 30 seconds. The assertion after the loop tells
  // success from running out of time.
  for (int i = 0; i < 600 && !started(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(started()) << Slurp(tmp_ + "/stderr");
  // Read before the shutdown, because the replacement must listen on the same port: the running
  // service keeps the address it was started with.
  const int port = standin_->Port();
  standin_->Shutdown();
  auto repeating = [&] {
    return Slurp(tmp_ + "/stderr").find("RecordCreate did not reach the records service") !=
           std::string::npos;
  };
  for (int i = 0; i < 600 && !repeating(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(repeating()) << Slurp(tmp_ + "/stderr");
  EXPECT_TRUE(standin_->Records().empty());

  platform_standin::Options options;
  options.Port = port;
  auto back = platform_standin::Standin::Start(options);
  ASSERT_TRUE(back.ok()) << back.error().text();
  auto old = std::move(standin_);
  standin_ = std::move(*back);
  ASSERT_TRUE(WaitForReports(60s)) << Slurp(tmp_ + "/stderr");
  // The service is stopped before anything is counted, so a repeated send cannot arrive after the
  // check.
  EXPECT_EQ(StopWith(SIGTERM), 0);
  // Repeated attempts must add up to a single record. This is an assertion because the lines after
  // it index the first element.
  ASSERT_EQ(standin_->Records().size(), 1u);
  EXPECT_EQ(standin_->Records()[0].convert_task_id(), "restart");
  EXPECT_EQ(standin_->Records()[0].s3_file_path(), "e2e/restart/rec.mp4");
  ASSERT_EQ(standin_->StatusUpdates().size(), 1u);
  EXPECT_EQ(standin_->StatusUpdates()[0].id(), "restart");
  EXPECT_EQ(standin_->StatusUpdates()[0].status(), vazureza::job_success);
  EXPECT_TRUE(old->StatusUpdates().empty());
}

// Storage far away: with several connections per transfer, an encrypted recording of several
// stretches downloads while it decrypts, and its converted file goes up in parts, to the very
// bytes that one connection gives.
TEST_F(PipelineTest, SeveralTransferStreamsGiveTheBytesOfOne) {
  const std::string plain = tmp_ + "/large.ts";
  auto [made, madeOut] =
      RunCommand({"ffmpeg",   "-hide_banner", "-loglevel", "error",
                  "-f",       "lavfi",        "-i",        "testsrc2=size=640x360:rate=25",
                  "-f",       "lavfi",        "-i",        "sine=frequency=440:sample_rate=48000",
                  "-c:v",     "mpeg2video",   "-b:v",      "40M",
                  "-minrate", "40M",          "-maxrate",  "40M",
                  "-bufsize", "4M",           "-c:a",      "mp2",
                  "-f",       "mpegts",       "-fs",       std::to_string(20 << 20),
                  "-y",       plain},
                 tmp_ + "/make-large");
  // The sources have no end of their own, so -fs stops the file at about 20 MiB. At a constant 40
  // Mbit/s that is roughly four seconds of video.
  ASSERT_EQ(made, 0) << madeOut;
  const Sealed sealed = Seal(Slurp(plain));
  Put(bucket_, "far/ev/large.ts.enc", sealed.body);
  Put(bucket_, "far/ev/plain.ts", Slurp(plain));
  Enqueue("sealed", "far/ev/large.ts.enc", sealed.key_text, sealed.iv_text);
  Enqueue("plain", "far/ev/plain.ts");
  StartService({{"S3_TRANSFER_STREAMS", "3"}, {"MAX_TASKS_PROCESSING_COUNT", "1"}});
  ASSERT_TRUE(WaitForReports()) << Slurp(tmp_ + "/stderr");
  auto reports = Reports();
  auto records = Records();
  for (const char* id : {"sealed", "plain"}) {
    EXPECT_EQ(reports[id].status(), vazureza::job_success) << id << ": " << reports[id].error();
  }

  // What the remux gives by hand, against what was stored (the sealed one decrypted).
  auto [remuxed, remuxOut] =
      RunCommand({"ffmpeg", "-fflags", "+genpts+igndts", "-loglevel", "warning", "-i", plain,
                  "-vcodec", "copy", "-acodec", "copy", "-threads", "1", "-y", tmp_ + "/hand.mp4"},
                 tmp_ + "/remux");
  ASSERT_EQ(remuxed, 0) << remuxOut;
  const std::string byHand = Slurp(tmp_ + "/hand.mp4");
  // Just over 16 MiB is the least that fills one part and starts a second. The 20 MiB source
  // leaves room for what the change of container saves.
  ASSERT_GT(byHand.size(), size_t{16} << 20) << "the converted file must need two parts";
  auto stored = s3_->StatObject(bucket_, "far/ev/plain.mp4");
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  // The ETag of a multipart upload ends in a dash and the number of parts, so "-2" shows that the
  // file went up in two pieces and not in a single request.
  EXPECT_TRUE(stored->etag.ends_with("-2")) << "not in parts: " << stored->etag;
  auto plainOut = Get("far/ev/plain.mp4");
  ASSERT_TRUE(plainOut.has_value());
  // Stream copy encodes nothing anew, so the two files can be compared byte for byte. Comparing
  // inside EXPECT_TRUE makes a failure print two sizes instead of megabytes of binary data.
  EXPECT_TRUE(*plainOut == byHand) << plainOut->size() << " bytes against " << byHand.size();

  const auto& rec = records["sealed"];
  const std::string mk = masterKey_.KeyHexString(), miv = masterKey_.InitVectorHexString();
  WriteFile(tmp_ + "/out.key.sealed", *text::HexDecode(rec.file_enc_key()));
  WriteFile(tmp_ + "/out.iv.sealed", *text::HexDecode(rec.file_enc_iv()));
  ASSERT_TRUE(OpenSsl("aes-256-cbc", true, mk, miv, tmp_ + "/out.key.sealed", tmp_ + "/out.key"));
  ASSERT_TRUE(OpenSsl("aes-256-cbc", true, mk, miv, tmp_ + "/out.iv.sealed", tmp_ + "/out.iv"));
  auto sealedOut = Get("far/ev/large.mp4.enc");
  ASSERT_TRUE(sealedOut.has_value());
  WriteFile(tmp_ + "/out.mp4.enc", *sealedOut);
  ASSERT_TRUE(OpenSsl("aes-256-ofb", true, text::HexEncode(Slurp(tmp_ + "/out.key")),
                      text::HexEncode(Slurp(tmp_ + "/out.iv")), tmp_ + "/out.mp4.enc",
                      tmp_ + "/out.mp4"));
  // This covers the whole path of the sealed recording: a stretch decrypted out of place or a part
  // stored in the wrong order would change these bytes, although openssl itself would report no
  // error.
  EXPECT_TRUE(Slurp(tmp_ + "/out.mp4") == byHand);
  EXPECT_EQ(StopWith(SIGTERM), 0) << Slurp(tmp_ + "/stderr");
}

}  // namespace
}  // namespace rc::app
