// Test helper: tiny recordings of every kind, made with ffmpeg's lavfi sources.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/libs/errors/errors.h"
#include "platform/libs/process/run.h"

namespace rc::services::testing {

// Writes a one-second recording of kind ".ts", ".webm", ".mkv", ".ogg" or ".mp4" to path.
inline errors::Error MakeMedia(const std::string& kind, const std::string& path,
                               double seconds = 1.0) {
  // std::to_string gives a fixed six decimals, so 1.0 becomes "1.000000", which goes into both the
  // picture's and the tone's duration.
  const std::string d = std::to_string(seconds);
  std::vector<std::string> video = {
      "-f", "lavfi", "-i", "testsrc=duration=" + d + ":size=160x120:rate=15",
      "-f", "lavfi", "-i", "sine=frequency=440:duration=" + d};
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error"};
  std::vector<std::string> codecs;
  if (kind == ".ts") {
    codecs = {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-f", "mpegts"};
  } else if (kind == ".webm") {
    codecs = {"-c:v", "libvpx", "-deadline", "realtime", "-c:a", "libopus", "-f", "webm"};
  } else if (kind == ".mkv") {
    codecs = {"-c:v", "libvpx", "-deadline", "realtime", "-c:a", "libopus", "-f", "matroska"};
  } else if (kind == ".mp4") {
    codecs = {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-f", "mp4"};
  } else if (kind == ".ogg") {
    // Ogg samples carry sound only, so the tone replaces both inputs and no video codec is named.
    video = {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + d};
    codecs = {"-c:a", "libopus", "-f", "ogg"};
  } else {
    // An unknown kind returns before ffmpeg is run, so nothing is written to path.
    return errors::Error::New("no sample of kind " + kind);
  }
  // ffmpeg applies options to the next file named, so the inputs come first, then the codecs and
  // format, and the output path last.
  args.insert(args.end(), video.begin(), video.end());
  args.insert(args.end(), codecs.begin(), codecs.end());
  args.push_back("-shortest");
  // Overwrites a file already at path; without it ffmpeg would ask or refuse.
  args.push_back("-y");
  args.push_back(path);
  return process::Run(args);
}

}  // namespace rc::services::testing
