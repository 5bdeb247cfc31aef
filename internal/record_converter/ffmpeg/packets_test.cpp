#include "internal/record_converter/ffmpeg/packets.h"

#include <gtest/gtest.h>

#include <string>

namespace rc::ffmpeg {
namespace {

// The figures of a listing fed in chunks of every size from 1 to 7 bytes: the same each time.
PacketFigures Read(const std::string& listing) {
  PacketFigures first;
  for (size_t chunk = 1; chunk <= 7; ++chunk) {
    PacketFiguresReader reader;
    for (size_t at = 0; at < listing.size(); at += chunk) reader.Feed(listing.substr(at, chunk));
    PacketFigures f = reader.Finish();
    if (chunk == 1) {
      first = f;
      continue;
    }
    EXPECT_EQ(f.VideoFrames, first.VideoFrames) << chunk;
    EXPECT_DOUBLE_EQ(f.SilenceSec, first.SilenceSec) << chunk;
  }
  return first;
}

TEST(PacketFiguresReaderTest, ReadsFramesGapsAndSilence) {
  struct Case {
    const char* name;
    std::string listing;
    int64_t frames;
    double span, longest_gap, video_held, rate;
    int64_t audio_packets;
    double audio_span, audio_held, audio_gaps, silence;
  } cases[] = {
      {"a slide deck: frames minutes apart",
       "video,0,0.000000,1.000000,1576\nvideo,0,150.000000,1.000000,252\n"
       "video,0,300.000000,1.000000,187\nvideo,0,599.000000,1.000000,175\n",
       4, 600, 299, 4, 4.0 / 600, 0, 0, 0, 0, 0},
      // Decode order puts a B-frame before the frame it precedes: no gap, no frame lost.
      {"reordered frames",
       "video,0,0.000,0.040,900\nvideo,0,0.080,0.040,300\nvideo,0,0.040,0.040,200\n"
       "video,0,0.120,0.040,300\n",
       4, 0.16, 0.08, 0.16, 25, 0, 0, 0, 0, 0},
      // DTX: a one-byte packet every 400 ms after speech; the gaps and those packets are silence.
      {"a muted participant",
       "audio,0,0.000000,0.020000,87\naudio,0,0.020000,0.020000,90\n"
       "audio,0,0.440000,0.020000,1\naudio,0,0.840000,0.020000,1\n",
       0, 0, 0, 0, 0, 4, 0.86, 0.08, 0.78, 0.82},
      // A packet that does not say its length leaves the time after it unjudged.
      {"audio without durations",
       "audio,0,0.0,N/A,100\naudio,0,0.128,N/A,100\naudio,0,0.256,N/A,100\n", 0, 0, 0, 0, 0, 3,
       0.256, 0, 0, 0},
      {"contiguous audio has no gap",
       "audio,1,-0.007000,0.020000,252\naudio,1,0.013000,0.020000,184\n"
       "audio,1,0.033000,0.020000,2\n",
       0, 0, 0, 0, 0, 3, 0.06, 0.06, 0, 0.02},
      // The stream with the most of each figure: two video streams, one of them faster.
      {"two streams",
       "video,0,0.0,0.5,10\nvideo,1,0.0,0.1,10\nvideo,1,0.1,0.1,10\nvideo,0,0.5,0.5,10\n"
       "video,1,0.2,0.1,10\n",
       3, 1.0, 0.5, 1.0, 10, 0, 0, 0, 0, 0},
      // What is not a packet line, or has no time, is passed over; a last line without "\n"
      // counts.
      {"noise",
       "subtitle,2,1.0,1.0,10\nvideo,x,1.0,0.1,10\nvideo,0,N/A,0.1,10\nvideo,0,1e999,0.1,10\n"
       "audio,0,0.0,N/A,10\n" +
           std::string(300, 'a') + "\nvideo,0,2.0,0.5,10",
       1, 0.5, 0, 0.5, 2, 1, 0, 0, 0, 0},
      {"nothing", "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketFigures f = Read(c.listing);
    EXPECT_TRUE(f.Read);
    EXPECT_EQ(f.VideoFrames, c.frames);
    EXPECT_NEAR(f.VideoSpanSec, c.span, 1e-9);
    EXPECT_NEAR(f.LongestFrameGap, c.longest_gap, 1e-9);
    EXPECT_NEAR(f.VideoHeldSec, c.video_held, 1e-9);
    EXPECT_NEAR(f.FrameRate, c.rate, 1e-9);
    EXPECT_EQ(f.AudioPackets, c.audio_packets);
    EXPECT_NEAR(f.AudioSpanSec, c.audio_span, 1e-9);
    EXPECT_NEAR(f.AudioHeldSec, c.audio_held, 1e-9);
    EXPECT_NEAR(f.AudioGapSec, c.audio_gaps, 1e-9);
    EXPECT_NEAR(f.SilenceSec, c.silence, 1e-9);
  }
}

}  // namespace
}  // namespace rc::ffmpeg
