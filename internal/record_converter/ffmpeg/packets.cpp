#include "internal/record_converter/ffmpeg/packets.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <optional>

namespace rc::ffmpeg {
namespace {

// A line is short ("video,0,36000.000000,0.033000,5239"); anything longer is not one.
constexpr size_t kLongestLine = 256;
// The most streams a listing is read for; packets of further ones are passed over.
constexpr size_t kMostStreams = 64;

// The i-th comma-separated field of line, or an empty view.
std::string_view Field(std::string_view line, int i) {
  for (; i > 0; --i) {
    size_t comma = line.find(',');
    if (comma == std::string_view::npos) return {};
    line.remove_prefix(comma + 1);
  }
  return line.substr(0, line.find(','));
}

// A finite number, or nullopt ("N/A", empty, malformed).
std::optional<double> Number(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

void PacketFiguresReader::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      if (partial_.size() + chunk.size() <= kLongestLine)
        partial_.append(chunk);
      else
        partial_.assign(kLongestLine + 1, 'x');  // not a line: passed over when it ends
      return;
    }
    if (partial_.empty()) {
      Line(chunk.substr(0, nl));
    } else {
      if (partial_.size() + nl <= kLongestLine) {
        partial_.append(chunk.substr(0, nl));
        Line(partial_);
      }
      partial_.clear();
    }
    chunk.remove_prefix(nl + 1);
  }
}

PacketFiguresReader::Stream* PacketFiguresReader::StreamOf(int index, bool video) {
  for (auto& s : streams_) {
    if (s.index == index && s.video == video) return &s;
  }
  // A recording has a handful of streams; a listing that names thousands is not a recording's.
  if (streams_.size() >= kMostStreams) return nullptr;
  streams_.push_back(Stream{});
  streams_.back().index = index;
  streams_.back().video = video;
  return &streams_.back();
}

void PacketFiguresReader::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kLongestLine) return;
  std::string_view type = Field(line, 0);
  if (type != "video" && type != "audio") return;
  auto index = Number(Field(line, 1));
  auto pts = Number(Field(line, 2));
  if (!index || !pts || *index < 0 || *index > 1 << 20) return;
  // A stream whose packets are not in time order is read as it comes; its times bound the work.
  Stream* found = StreamOf(static_cast<int>(*index), type == "video");
  if (found == nullptr) return;
  Stream& s = *found;
  const auto said = Number(Field(line, 3));
  const double duration = said && *said > 0 ? *said : 0;
  const double size = Number(Field(line, 4)).value_or(0);
  if (s.packets == 0) {
    s.first = s.latest = *pts;
    s.end = *pts + duration;
  } else if (s.video) {
    s.first = std::min(s.first, *pts);
    if (*pts > s.latest) {
      const double interval = *pts - s.latest;
      s.longest_gap = std::max(s.longest_gap, interval);
      s.held += std::min(interval, 1.0);
      s.latest = *pts;
    }
  } else if (s.end_known) {
    // After a packet of unknown length, its end is not known either: no gap is counted.
    const double gap = *pts - s.end;
    if (gap > kAudioGapSec) {
      s.gaps += gap;
      s.longest_gap = std::max(s.longest_gap, gap);
    }
  }
  s.end = std::max(s.end, *pts + duration);
  s.end_known = duration > 0;
  if (!s.video) {
    s.held += duration;
    if (size <= static_cast<double>(kSilentPacketBytes)) s.silent += duration;
  }
  ++s.packets;
}

PacketFigures PacketFiguresReader::Finish() {
  if (!partial_.empty()) Line(partial_);
  partial_.clear();
  PacketFigures f;
  for (const auto& s : streams_) {
    const double span = std::max(0.0, s.end - s.first);
    if (s.video) {
      // The last frame holds its own duration, at most a second, as every other.
      const double held = s.held + std::min(std::max(0.0, s.end - s.latest), 1.0);
      f.VideoFrames = std::max(f.VideoFrames, s.packets);
      f.VideoSpanSec = std::max(f.VideoSpanSec, span);
      f.LongestFrameGap = std::max(f.LongestFrameGap, s.longest_gap);
      f.VideoHeldSec = std::max(f.VideoHeldSec, held);
      if (span > 0) f.FrameRate = std::max(f.FrameRate, static_cast<double>(s.packets) / span);
    } else {
      f.AudioPackets = std::max(f.AudioPackets, s.packets);
      f.AudioSpanSec = std::max(f.AudioSpanSec, span);
      f.AudioHeldSec = std::max(f.AudioHeldSec, s.held);
      f.AudioGapSec = std::max(f.AudioGapSec, s.gaps);
      f.SilenceSec = std::max(f.SilenceSec, s.gaps + s.silent);
    }
  }
  f.Read = true;
  return f;
}

}  // namespace rc::ffmpeg
