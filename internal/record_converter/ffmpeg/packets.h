// What a recording's packets hold, as ffprobe lists them without decoding: how many frames, when,
// how far apart, and how much of the time its audio carries sound.
//
// A container's declared figures are the muxer's word; its packets are what a conversion really
// does work on. The figures here tell a recording from poison (two frames ten hours apart, hours
// of empty audio packets) and show which recordings the plain invocations would convert wrongly:
// video whose frames come far apart (a still screen share sends a frame when the picture changes)
// and Ogg audio whose granule positions jump (discontinuous transmission: an SFU writes what the
// client sent, one packet every 400 ms while the participant is muted).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rc::ffmpeg {

// An audio packet of at most this many bytes carries no sound: an Opus TOC byte (a frame without
// data: discontinuous transmission) and at most a frame count.
inline constexpr int64_t kSilentPacketBytes = 2;
// Audio packets further apart than this, end to start, leave a gap (ffmpeg's own threshold for
// filling a gap with silence is 0.1 s).
inline constexpr double kAudioGapSec = 0.1;
// Video frames further apart than this are "far apart": the constant-rate output would hold each
// one for the whole interval and end the file late by the last one.
inline constexpr double kFarApartFramesSec = 2.0;

struct PacketFigures {
  bool Read = false;  // ffprobe listed the packets and ended well

  // Each figure is of the stream that has the most of it.
  // Video frames, taken in the order of their times (decode order reorders a few).
  int64_t VideoFrames = 0;
  double VideoSpanSec = 0;     // first frame to the end of the last
  double LongestFrameGap = 0;  // the longest time from one frame to the next
  double VideoHeldSec = 0;     // each frame's time to the next, at most 1 s: the pictures held
  // Audio packets.
  int64_t AudioPackets = 0;
  double AudioSpanSec = 0;  // first packet to the end of the last
  double AudioHeldSec = 0;  // the packets' own durations
  double AudioGapSec = 0;   // time between packets, where over kAudioGapSec
  double SilenceSec = 0;    // gaps and silent packets

  double FrameRate = 0;  // frames a second over its span, of the fastest video stream

  // Seconds of media the packets hold: the longer of the pictures and the audio packets.
  double HeldSec() const { return VideoHeldSec > AudioHeldSec ? VideoHeldSec : AudioHeldSec; }
};

// Reads ffprobe's packet lines ("codec_type,stream_index,pts_time,duration_time,size", as
// -show_entries packet=codec_type,stream_index,pts_time,duration_time,size -of csv=p=0 prints
// them), fed in chunks of any size. Memory stays fixed whatever the number of packets. Lines
// that do not parse, and packets without a time, are passed over.
class PacketFiguresReader {
 public:
  void Feed(std::string_view chunk);
  // The figures of every line fed (a last line without "\n" included).
  PacketFigures Finish();

 private:
  struct Stream {
    int index = -1;
    bool video = false;
    int64_t packets = 0;
    double first = 0;
    double end = 0;          // the latest end of a packet so far
    bool end_known = false;  // the last packet told its length: a gap after it can be judged
    double latest = 0;       // the latest start (video frames arrive in decode order)
    double held = 0;
    double gaps = 0;
    double silent = 0;
    double longest_gap = 0;
  };
  void Line(std::string_view line);
  // The stream of index and type, added at its first packet; nullptr past the most streams read.
  Stream* StreamOf(int index, bool video);

  std::string partial_;  // a line not yet ended, at most a few hundred bytes
  std::vector<Stream> streams_;
};

}  // namespace rc::ffmpeg
