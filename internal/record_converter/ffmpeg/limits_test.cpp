/*
 * Pins the whole path from ffprobe's answer to the bounds ffmpeg runs within: JSON text becomes a
 * Probed, CheckPlausible accepts or refuses it, and ConversionLimits turns it into wall, CPU,
 * memory and output limits. The parser is tested on literal JSON, while the two later stages get
 * hand-built figures, so no test runs ffprobe or ffmpeg. Small builders stand in for a packet
 * listing where measured figures should outweigh declared ones. Expected numbers and error texts
 * are written out against DefaultLimits(), so a changed default or a reworded message shows up
 * here.
 */
#include "internal/record_converter/ffmpeg/limits.h"

#include <gtest/gtest.h>

#include "internal/record_converter/ffmpeg/default_limits.h"
#include "internal/record_converter/ffmpeg/probe.h"

namespace rc::ffmpeg {
namespace {

// Bad input costs only the figure it spoils: malformed text, a negative, an overflow such as 1e999
// or a number with a tail such as 12abc each read as 0, and nothing is thrown. A duration is taken
// both as a JSON string and as a plain JSON number.
TEST(ParseProbeOutputTest, ReadsDeclaredFiguresAndIgnoresWhatIsNotAPositiveNumber) {
  struct Case {
    const char* json;
    double duration;
    int64_t width, height;
    // Chosen independently of the frame size: in the second case the size comes from the 4096x2160
    // stream, whose 0/0 gives no rate, and the 15 from the smaller stream. A zero denominator
    // yields 0, not infinity.
    double rate;
  } cases[] = {
      {R"({"streams":[{"codec_type":"video","width":1920,"height":1080,"avg_frame_rate":"30000/1001"},
                      {"codec_type":"audio"}],"format":{"duration":"36001.000000"}})",
       36001, 1920, 1080, 30000.0 / 1001},
      // The largest video stream counts; an audio stream's fields never do.
      {R"({"streams":[{"codec_type":"video","width":640,"height":480,"avg_frame_rate":"15/1"},
                      {"codec_type":"video","width":4096,"height":2160,"avg_frame_rate":"0/0"},
                      {"codec_type":"audio","width":99999,"height":99999}]})",
       0, 4096, 2160, 15},
      {R"({"format":{"duration":"N/A"},"streams":[{"codec_type":"video","avg_frame_rate":"1/0"}]})",
       0, 0, 0, 0},
      {R"({"format":{"duration":"-5"},"streams":"x"})", 0, 0, 0, 0},
      {R"({"format":{"duration":"1e999"}})", 0, 0, 0, 0},
      {R"({"format":{"duration":"12abc"}})", 0, 0, 0, 0},
      {R"({"format":{"duration":7.5}})", 7.5, 0, 0, 0},
      {R"({"streams":[{"codec_type":"video","width":"1e12","height":-3}]})", 0, 0, 0, 0},
      {"not json", 0, 0, 0, 0},
      {"[]", 0, 0, 0, 0},
      {"", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Probed p = ParseProbeOutput(c.json);
    // 30000/1001 has no exact binary form, so the comparison allows a few units in the last place.
    EXPECT_DOUBLE_EQ(p.DurationSec, c.duration) << c.json;
    EXPECT_EQ(p.Width, c.width) << c.json;
    EXPECT_EQ(p.Height, c.height) << c.json;
    EXPECT_DOUBLE_EQ(p.FrameRate, c.rate) << c.json;
  }
}

TEST(ParseProbeOutputTest, AMatroskaThatStartsLateDeclaresOnlyWhatItHolds) {
  struct Case {
    // Passed as the parser's second argument, because the same JSON means different things by
    // container: 3600 to 3602 stays 3602 for ogg and mpegts, but for matroska the start would be
    // subtracted.
    const char* format;
    const char* json;
    // For matroska this is duration minus start when the start is positive and below the duration:
    // 3602.001 - 3599.986 = 2.015. A start of -1 is not subtracted, which would lengthen 10.5 to
    // 11.5, and a start without a duration gives 0 rather than -5.
    double duration;
  } cases[] = {
      // Two seconds from one hour on, as Matroska declares them: its segment's end.
      {"matroska", R"({"format":{"start_time":"3599.986000","duration":"3602.001000"}})", 2.015},
      {"matroska", R"({"format":{"start_time":"0.000000","duration":"10.5"}})", 10.5},
      {"matroska", R"({"format":{"start_time":"-1","duration":"10.5"}})", 10.5},
      // A start beyond the duration is no duration of its own: kept as declared.
      {"matroska", R"({"format":{"start_time":"95000","duration":"10"}})", 10},
      {"matroska", R"({"format":{"start_time":"5"}})", 0},
      // Other formats declare what they hold already.
      {"ogg", R"({"format":{"start_time":"3600","duration":"3602"}})", 3602},
      {"mpegts", R"({"format":{"start_time":"3600","duration":"3602"}})", 3602},
  };
  for (const auto& c : cases) {
    // The subtraction leaves a rounding error, hence a tolerance instead of equality.
    EXPECT_NEAR(ParseProbeOutput(c.json, c.format).DurationSec, c.duration, 1e-9) << c.json;
  }
}

TEST(ParseProbeOutputTest, ReadsWhatDecidesTheInvocation) {
  struct Case {
    const char* json;
    // Separates an answer that lists no streams from no answer at all: {} is read and has zero
    // audio streams, while empty or malformed text is not read, though the other figures look the
    // same. One odd side, width or height, is enough to set the second flag.
    bool read, odd;
    int64_t audio;
    bool non_opus;
  } cases[] = {
      {R"({"streams":[{"codec_type":"video","width":640,"height":360},
                      {"codec_type":"audio","codec_name":"opus"}]})",
       true, false, 1, false},
      {R"({"streams":[{"codec_type":"video","width":641,"height":360}]})", true, true, 0, false},
      {R"({"streams":[{"codec_type":"video","width":640,"height":361}]})", true, true, 0, false},
      // Any audio stream that is not Opus (or does not say) needs its own decoder.
      {R"({"streams":[{"codec_type":"audio","codec_name":"opus"},
                      {"codec_type":"audio","codec_name":"vorbis"}]})",
       true, false, 2, true},
      {R"({"streams":[{"codec_type":"audio"}]})", true, false, 1, true},
      {R"({"streams":[]})", true, false, 0, false},
      {R"({})", true, false, 0, false},
      {"not json", false, false, 0, false},
      {"", false, false, 0, false},
  };
  for (const auto& c : cases) {
    Probed p = ParseProbeOutput(c.json);
    EXPECT_EQ(p.Read, c.read) << c.json;
    EXPECT_EQ(p.OddFrameSize, c.odd) << c.json;
    EXPECT_EQ(p.AudioStreams, c.audio) << c.json;
    EXPECT_EQ(p.NonOpusAudio, c.non_opus) << c.json;
  }
}

// Figures as ffprobe reads them, with what the packets hold.
Probed Listed(Probed probed, PacketFigures packets) {
  // The builders below leave Read false, and without it the packet figures would count as not
  // listed, leaving the declared ones to decide. Both arguments are copies, so the caller's values
  // stay as they were.
  packets.Read = true;
  probed.Packets = packets;
  return probed;
}

// The audio figures stay 0, so HeldSec() returns held.
PacketFigures Video(int64_t frames, double span, double longest_gap, double held) {
  PacketFigures f;
  f.VideoFrames = frames;
  f.VideoSpanSec = span;
  f.LongestFrameGap = longest_gap;
  f.VideoHeldSec = held;
  // Same rule as PacketFiguresReader::Finish: 288 frames over 2 s give 144 a second, and a zero
  // span gives 0 instead of a division by zero.
  f.FrameRate = span > 0 ? static_cast<double>(frames) / span : 0;
  return f;
}

// Silence is given apart from span and held because empty packets count in both: a muted
// participant has 1742 - 90 = 1652 s of gaps, while ten hours of empty packets are 36000 s held
// and 36000 s silent.
PacketFigures Audio(double span, double held, double silence) {
  PacketFigures f;
  f.AudioSpanSec = span;
  f.AudioHeldSec = held;
  f.SilenceSec = silence;
  return f;
}

TEST(CheckPlausibleTest, RefusesFiguresASizeCannotHoldAndNamesTheSetting) {
  const Limits defaults = DefaultLimits();
  struct Case {
    const char* name;
    // Decides which checks apply: 16384x16384 at 1000 frames a second is refused or accepted by
    // kind, since audio ignores the frame fields and the remux ignores everything.
    Invocation kind;
    // Braced values fill Probed in declaration order (duration, width, height, frame rate), so
    // reordering its fields would change these cases.
    Probed probed;
    // Weighed against the seconds held once packets are listed: the slide deck holds 5 s and needs
    // 500 bytes, which 2941 cover, though its declared 600 s would need 60000. The 1 TiB sizes
    // keep the bytes check quiet so that the duration check answers.
    int64_t size;
    std::string error;  // empty: accepted
  } cases[] = {
      {"webm: 10 h in 4 KB",
       Invocation::kVideo,
       {36001, 1920, 1080, 1},
       4107,
       "recording refused: it declares 36001 s of media in 4107 bytes, fewer than 100 bytes a "
       "second "
       "(CONVERT_MIN_BYTES_PER_SEC)"},
      {"ogg: 10 h in 0.9 MB",
       Invocation::kAudio,
       {36000, 0, 0, 0},
       900000,
       "recording refused: it declares 36000 s of media in 900000 bytes, fewer than 100 bytes a "
       "second "
       "(CONVERT_MIN_BYTES_PER_SEC)"},
      {"ogg: 2 h at 16 kbit/s", Invocation::kAudio, {7200, 0, 0, 0}, 14400000, ""},
      {"webm: 1 h at 2 Mbit/s", Invocation::kVideo, {3600, 1920, 1080, 30}, 900000000, ""},
      {"webm: no declared duration", Invocation::kVideo, {0, 1920, 1080, 0}, 4107, ""},
      {"longer than a day",
       Invocation::kAudio,
       {90000, 0, 0, 0},
       int64_t{1} << 40,
       "recording refused: it declares 90000 s of media, more than 86400 s "
       "(CONVERT_MAX_DURATION_SEC)"},
      {"frame too large",
       Invocation::kVideo,
       {10, 16384, 16384, 30},
       10000000,
       "recording refused: its frames of 16384x16384 have more than 21233664 pixels "
       "(CONVERT_MAX_FRAME_PIXELS)"},
      {"4K is fine", Invocation::kVideo, {10, 3840, 2160, 60}, 10000000, ""},
      {"6K is fine", Invocation::kVideo, {10, 6016, 3384, 5}, 10000000, ""},
      {"240 Hz is fine", Invocation::kVideo, {10, 1920, 1080, 240}, 10000000, ""},
      {"frame rate",
       Invocation::kVideo,
       {10, 640, 480, 1000},
       10000000,
       "recording refused: it declares 1000 frames a second, more than 300 "
       "(CONVERT_MAX_FRAME_RATE)"},
      // Where the packets were listed, what they hold counts, not what the container declares.
      {"slide deck: 5 frames over 600 s in 3 KB", Invocation::kVideo,
       Listed({600, 1280, 720, 1}, Video(5, 600, 150, 5)), 2941, ""},
      {"two frames ten hours apart", Invocation::kVideo,
       Listed({36001, 1920, 1080, 1}, Video(2, 36001, 36000, 2)), 4107,
       "recording refused: it holds no video frame for 36000 s, more than 3600 s "
       "(CONVERT_MAX_FRAME_GAP_SEC)"},
      {"a frame every 59 minutes", Invocation::kVideo,
       Listed({36001, 1920, 1080, 1}, Video(11, 36001, 3540, 11)), 40000, ""},
      {"measured 144 fps, declared 1000", Invocation::kVideo,
       Listed({2, 1280, 720, 1000}, Video(288, 2, 1.0 / 144, 2)), 1500000, ""},
      {"measured 1000 fps", Invocation::kVideo, Listed({2, 640, 480, 30}, Video(2000, 2, 0.001, 2)),
       1500000,
       "recording refused: it holds 1000 frames a second, more than 300 "
       "(CONVERT_MAX_FRAME_RATE)"},
      {"a muted participant: 29 min, 90 s of packets in 137 KB", Invocation::kAudio,
       Listed({1742, 0, 0, 0}, Audio(1742, 90, 1652)), 137505, ""},
      {"ten hours of empty packets", Invocation::kAudio,
       Listed({36000, 0, 0, 0}, Audio(36000, 36000, 36000)), 930000,
       "recording refused: its audio holds no sound for 36000 s of 36000 s, more than 14400 s "
       "(CONVERT_MAX_SILENCE_SEC)"},
      {"an hour of 6 kbit/s speech", Invocation::kAudio,
       Listed({3600, 0, 0, 0}, Audio(3600, 3600, 0)), 2700000, ""},
      {"ten hours of 2-byte packets that each carry a sound", Invocation::kAudio,
       Listed({36000, 0, 0, 0}, Audio(36000, 36000, 0)), 930000,
       "recording refused: it holds 36000 s of media in 930000 bytes, fewer than 100 bytes a "
       "second (CONVERT_MIN_BYTES_PER_SEC)"},
      {"packets spanning more than a day", Invocation::kAudio,
       Listed({10, 0, 0, 0}, Audio(90000, 90000, 0)), int64_t{1} << 40,
       "recording refused: it holds 90000 s of media, more than 86400 s "
       "(CONVERT_MAX_DURATION_SEC)"},
      {"audio frame fields play no part",
       Invocation::kAudio,
       {10, 16384, 16384, 1000},
       10000000,
       ""},
      // The remux copies packets: a folded timestamp jump in a small TS is harmless.
      {"remux never refused", Invocation::kRemux, {36000, 16384, 16384, 1000}, 4000, ""},
  };
  for (const auto& c : cases) {
    errors::Error err = CheckPlausible(defaults, c.kind, c.probed, c.size);
    // The full text also fixes which check speaks first: ten hours of empty packets in 930000
    // bytes break the bytes rule too (3600000 needed), yet the silence refusal is expected.
    EXPECT_EQ(err.text(), c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_TRUE(errors::Is(err, ErrImplausibleRecording)) << c.name;
    }
  }
  // 0 turns a check off.
  Limits off = DefaultLimits();
  off.MinBytesPerSec = off.MaxDurationSec = off.MaxFramePixels = off.MaxFrameRate = 0;
  off.MaxFrameGapSec = off.MaxSilenceSec = 0;
  // The same recordings again, so a refusal that ignored its zero setting would fail here.
  for (const auto& c : cases)
    EXPECT_TRUE(CheckPlausible(off, c.kind, c.probed, c.size).ok()) << c.name;
}

TEST(ConversionLimitsTest, BoundsFollowTheRecordingAndSayWhichSettingHolds) {
  // The sums below spell out these defaults: 120 s plus 1000 % of the work for wall time, 240 s
  // plus 600 % for CPU time, 64 MiB plus 200 % for output.
  const Limits d = DefaultLimits();
  // A 1-hour 1080p WebM of 900 MB: an hour of work.
  process::RunLimits v = ConversionLimits(d, Invocation::kVideo, {3600, 1920, 1080, 30}, 900 << 20);
  EXPECT_EQ(v.wall_seconds.limit, 120 + 10 * 3600);
  EXPECT_EQ(v.wall_seconds.exceeded,
            "conversion exceeded 36120 s (CONVERT_TIMEOUT_SEC + CONVERT_TIMEOUT_PERCENT of 3600 s "
            "of media)");
  EXPECT_EQ(v.cpu_seconds.limit, 240 + 6 * 3600);
  EXPECT_EQ(v.cpu_seconds.exceeded,
            "conversion exceeded 21840 s of CPU time (CONVERT_CPU_SEC + CONVERT_CPU_PERCENT of "
            "3600 s of media)");
  // Memory does not grow with the recording. The 64-bit operand is needed because 8192 << 20 is
  // 2^33, beyond a 32-bit int.
  EXPECT_EQ(v.memory_bytes.limit, int64_t{8192} << 20);
  EXPECT_EQ(v.memory_bytes.exceeded, "conversion exceeded 8192 MiB of memory (CONVERT_MEMORY_MB)");
  // The output's nominal rate over an hour (8128 kbit/s: 3.66 GB) is larger than the source.
  EXPECT_EQ(v.output_bytes.limit, (int64_t{64} << 20) + 2 * int64_t{3657600000});
  // The text gives whole MiB: 7382308864 bytes are 7040.3 MiB, and the base of 3657600000 bytes is
  // 3488.2 MiB.
  EXPECT_EQ(v.output_bytes.exceeded,
            "conversion output exceeded 7040 MiB (CONVERT_OUTPUT_MB + CONVERT_OUTPUT_PERCENT of "
            "3488 MiB)");

  // A 4K frame is four 1080p frames of work.
  process::RunLimits uhd = ConversionLimits(d, Invocation::kVideo, {100, 3840, 2160, 30}, 1 << 20);
  // 3840x2160 is 8294400 pixels, four times 1080p's 2073600, so 100 s of media become 400 s of
  // work.
  EXPECT_EQ(uhd.wall_seconds.limit, 120 + 10 * 400);

  // The packets' span counts where they were listed: a live WebM declares no duration.
  process::RunLimits live =
      ConversionLimits(d, Invocation::kVideo, Listed({0, 1280, 720, 0}, Video(300, 10, 0.04, 10)),
                       int64_t{100} << 20);
  // The 720p frame does not shrink the work below the media's length; only larger frames scale it.
  EXPECT_EQ(live.wall_seconds.limit, 120 + 10 * 100);  // a second a MiB is more than 10 s
  process::RunLimits dtx =
      ConversionLimits(d, Invocation::kAudio, Listed({}, Audio(1742, 90, 1652)), 137505);
  // Follows the span of 1742 s, not the 90 s of packets, because the gaps become silence that has
  // to be encoded as well.
  EXPECT_EQ(dtx.wall_seconds.limit, 120 + 10 * 1742);

  // No declared duration: as much media as the size plausibly holds (size / 100 B/s).
  process::RunLimits undeclared = ConversionLimits(d, Invocation::kAudio, {}, 4000);
  EXPECT_EQ(undeclared.wall_seconds.limit, 120 + 10 * 40);
  // 128 kbit/s is 16000 bytes a second, so 40 s make 640000 bytes, which outweighs the 4000-byte
  // source and is then doubled.
  EXPECT_EQ(undeclared.output_bytes.limit, (int64_t{64} << 20) + int64_t{2} * 40 * 16000);

  // The remux's work follows its bytes: at least a second per MiB, output up to twice the source.
  process::RunLimits remux =
      ConversionLimits(d, Invocation::kRemux, {10, 0, 0, 0}, int64_t{4} << 30);
  // 4 GiB is 4096 MiB, hence 4096 s of work despite the declared 10 s.
  EXPECT_EQ(remux.wall_seconds.limit, 120 + 10 * 4096);
  EXPECT_EQ(remux.output_bytes.limit, (int64_t{64} << 20) + (int64_t{8} << 30));

  Limits small = DefaultLimits();
  small.OutputMB = 0;
  small.OutputPercent = 50;
  // With the fixed part at 0 the percentage alone still makes a bound: 50 % of 1000 is 500, told
  // in bytes because it is under a MiB. The base is the source size alone: 1000 bytes could hold
  // 10 s of media, whose nominal output would be far larger.
  EXPECT_EQ(ConversionLimits(small, Invocation::kRemux, {}, 1000).output_bytes.exceeded,
            "conversion output exceeded 500 bytes (CONVERT_OUTPUT_MB + CONVERT_OUTPUT_PERCENT of "
            "1000 bytes)");
}

}  // namespace
}  // namespace rc::ffmpeg
