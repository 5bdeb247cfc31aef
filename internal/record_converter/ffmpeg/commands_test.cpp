/*
 * Pins the argument lists that the command builders return, mostly by comparing whole vectors, so
 * a moved, added or dropped argument fails as surely as a changed one. That matters because ffmpeg
 * applies an option to the next file named after it. The later tests start from a plain list, pass
 * it through a With function and build the expected list by inserting into a copy of the plain
 * one, which also proves that nothing else changed. No process is started here.
 */
#include "internal/record_converter/ffmpeg/commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/record_converter/ffmpeg/convert.h"

namespace rc::ffmpeg {
namespace {

// Paths with spaces stay single elements, because each vector element is one argument. The audio
// list has no "-y", unlike the other two, so it does not tell ffmpeg to overwrite an existing
// output.
TEST(CommandsTest, ArgumentLists) {
  EXPECT_EQ(RemuxCommand("A/B/rec.ts", "A/B/rec.mp4"),
            (Command{"ffmpeg", "-fflags", "+genpts+igndts", "-loglevel", "warning", "-f", "mpegts",
                     "-i", "A/B/rec.ts", "-vcodec", "copy", "-acodec", "copy", "-threads", "1",
                     "-y", "A/B/rec.mp4"}));
  EXPECT_EQ(ConvertVideoWithEncodeCodecsCommand("in put.webm", "out put.mp4"),
            (Command{"ffmpeg",   "-f",          "matroska",
                     "-i",       "in put.webm", "-max_muxing_queue_size",
                     "9999",     "-c:v",        "libx264",
                     "-r",       "30",          "-preset",
                     "veryfast", "-crf",        "23",
                     "-pix_fmt", "yuv420p",     "-tune",
                     "film",     "-movflags",   "+faststart",
                     "-maxrate", "8000K",       "-bufsize",
                     "10000K",   "-c:a",        "aac",
                     "-ac",      "2",           "-ar",
                     "48000",    "-b:a",        "128K",
                     "-y",       "out put.mp4"}));
  EXPECT_EQ(ConvertAudioCommand("/w/talk.ogg", "/w/talk.mp3"),
            (Command{"ffmpeg", "-c:a", "libopus", "-f", "ogg", "-i", "/w/talk.ogg", "-write_xing",
                     "0", "-acodec", "libmp3lame", "-b:a", "128k", "-ar", "48000", "-ac", "2",
                     "/w/talk.mp3"}));
  // Joining is by single spaces without quoting: "a b" can no longer be told from two arguments,
  // so the text suits a log line but cannot be split back into the command.
  EXPECT_EQ(CommandLine({"ffmpeg", "-i", "a b", "-y", "c"}), "ffmpeg -i a b -y c");
}

TEST(CommandsTest, CodecThreadsBoundTheEncoderAndEveryDecoder) {
  // The decoders' threads too: a frame-threaded decoder otherwise takes one per core the machine
  // has, whatever the control group's CPU quota.
  Command plain = ConvertVideoWithEncodeCodecsCommand("/w/a.webm", "/w/a.mp4");
  Command bounded = WithCodecThreads(plain, 2);
  Command want = plain;
  // Index 3 follows "ffmpeg", "-f" and "matroska".
  want.insert(want.begin() + 3, {"-threads", "2"});  // before "-i"
  want.insert(want.end() - 1, {"-threads", "2"});    // before the output path
  EXPECT_EQ(bounded, want);
  EXPECT_EQ(bounded[3], "-threads");
  EXPECT_EQ(bounded[5], "-i");
  // A count of zero or less adds no option at all.
  EXPECT_EQ(WithCodecThreads(plain, 0), plain);
  EXPECT_EQ(WithCodecThreads(plain, -1), plain);
  // A path that starts with '-' is never taken for "-i".
  Command dash = WithCodecThreads(ConvertVideoWithEncodeCodecsCommand("-i", "-i.mp4"), 3);
  // PathArgument turns the input "-i" into "./-i", so only the real option still equals "-i".
  EXPECT_EQ(std::count(dash.begin(), dash.end(), "-i"), 1);
  EXPECT_EQ(std::count(dash.begin(), dash.end(), "-threads"), 2);
  // Each input of a recording made of parts.
  std::vector<SegmentPart> parts = {
      {SegmentInput("/w/r.webm", 0, 10), true, true, 640, 360, 1.0},
      {SegmentInput("/w/r.webm", 10, 20), true, true, 640, 360, 1.0},
  };
  Command joined = WithCodecThreads(ConcatSegmentsCommand(parts, "/w/r.mp4", false), 4);
  size_t inputs = 0;
  for (size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] != "-i") continue;
    ++inputs;
    // Stops the test before i - 2 could wrap around, as size_t is unsigned.
    ASSERT_GE(i, 2u);
    EXPECT_EQ(joined[i - 2], "-threads");
    EXPECT_EQ(joined[i - 1], "4");
  }
  EXPECT_EQ(inputs, 2u);
  // One pair for each of the two inputs, plus one for the encoder before the output path.
  EXPECT_EQ(std::count(joined.begin(), joined.end(), "-threads"), 3);
  EXPECT_EQ(joined[joined.size() - 3], "-threads");
  EXPECT_EQ(joined.back(), "/w/r.mp4");
}

TEST(CommandsTest, TheChangesForRecordingsThePlainInvocationsLose) {
  // Audio that is not Opus: the same list without the forced decoder.
  EXPECT_EQ(ConvertAudioCommand("/w/talk.ogg", "/w/talk.mp3", /*opus_decoder=*/false),
            (Command{"ffmpeg", "-f", "ogg", "-i", "/w/talk.ogg", "-write_xing", "0", "-acodec",
                     "libmp3lame", "-b:a", "128k", "-ar", "48000", "-ac", "2", "/w/talk.mp3"}));
  // Odd frame sizes: the padding filter beside the pixel format, everything else as it was.
  Command plain = ConvertVideoWithEncodeCodecsCommand("a.webm", "a.mp4");
  Command padded = WithEvenFrameSize(plain);
  auto at = std::find(plain.begin(), plain.end(), "-pix_fmt") - plain.begin();
  Command want = plain;
  // The expression rounds each side up to an even number: 641 gives ceil(320.5)*2 = 642, while 640
  // stays 640.
  want.insert(want.begin() + at, {"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2"});
  EXPECT_EQ(padded, want);
  EXPECT_EQ(padded.back(), "a.mp4");
}

TEST(CommandsTest, PlaceholderTextInsidePathsStaysAsItIs) {
  Command cmd = ConvertVideoWithEncodeCodecsCommand("{out_filepath}{maxrate_video}.mkv", "o.mp4");
  // Index 4 is the argument right after "-i".
  EXPECT_EQ(cmd[4], "{out_filepath}{maxrate_video}.mkv");
  EXPECT_EQ(cmd.back(), "o.mp4");
}

// A path gets "./" when it starts with '-' or has a colon before its first slash, where ffmpeg
// would look for a protocol name. In "records/a:b.ts" the slash comes first, so the path stays as
// it is.
TEST(CommandsTest, PathsFfmpegWouldMisreadGetDotSlash) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"records/A/rec.ts", "records/A/rec.ts"},
      {"/abs/-rec.ts", "/abs/-rec.ts"},
      {"/abs/concat:x.ts", "/abs/concat:x.ts"},
      {"records/a:b.ts", "records/a:b.ts"},
      {"-rec.ts", "./-rec.ts"},
      {"-", "./-"},
      {"-dir/rec.ts", "./-dir/rec.ts"},
      {"concat:a.ts|b.ts", "./concat:a.ts|b.ts"},
      {"http:x/rec.ts", "./http:x/rec.ts"},
      {"rec.ts", "rec.ts"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathArgument(c.in), c.want) << c.in;
  Command remux = RemuxCommand("-in.ts", "-in.mp4");
  // Index 8 is the input, after the seven options and values that follow "ffmpeg" and end in "-i".
  EXPECT_EQ(remux[8], "./-in.ts");
  EXPECT_EQ(remux.back(), "./-in.mp4");
  EXPECT_EQ(ConvertAudioCommand("a:b.ogg", "a:b.mp3").back(), "./a:b.mp3");
  EXPECT_EQ(ConvertVideoWithEncodeCodecsCommand("-a.mkv", "-a.mp4")[4], "./-a.mkv");
}

}  // namespace
}  // namespace rc::ffmpeg
