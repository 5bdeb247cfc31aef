/*
 * Converts one recording by choosing a plain ffmpeg command from the input's kind, probing the
 * input, and then adjusting the command to what the probe found. Control runs in one direction:
 * segment scan for Matroska, ffprobe, plausibility check, command changes, run limits, hook,
 * ffmpeg. The probed figures feed all the later steps, so a recording of several appended files is
 * first folded into one set of figures. Once the kind is known, each error leaves through one
 * lambda that counts and logs it.
 */
#include "internal/record_converter/ffmpeg/convert.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "internal/record_converter/ffmpeg/commands.h"
#include "internal/record_converter/ffmpeg/probe.h"
#include "internal/record_converter/ffmpeg/segments.h"
#include "internal/record_converter/metrics/metrics.h"
#include "internal/record_converter/recording/recording_kind.h"
#include "platform/libs/process/run.h"

namespace rc::ffmpeg {

const errors::Error ErrDoesNotNeedConvert = errors::Error::New("doesn't need to convert");
const errors::Error ErrUnknownInputFileExtension =
    errors::Error::New("unknown input file extension");
const errors::Error ErrNoAudioStream = errors::Error::New("recording has no audio stream");

namespace {

// What a failed conversion leaves in the log: the last lines of ffmpeg's standard error.
constexpr size_t kStderrTailLines = 20;
// Both bounds hold together, so a few very long lines cannot swell the log record.
constexpr size_t kStderrTailBytes = 4096;
// Appended WebM files one recording may be made of: each is an input of ffmpeg's.
constexpr size_t kMaxSegments = 64;

// The figures of a recording made of parts, one after another.
Probed Joined(const std::vector<Probed>& parts) {
  Probed all;
  // Both Read flags start true and are and-ed with each part's, so one unread part marks the whole
  // as unread.
  all.Read = true;
  all.Packets.Read = true;
  all.Segments = static_cast<int64_t>(parts.size());
  for (const Probed& p : parts) {
    all.DurationSec += p.DurationSec;
    // Width and height are taken together from the part with the largest area, never mixed from
    // two parts: 320x240 followed by 640x480 gives 640x480. On equal areas the earlier part's size
    // stays.
    if (p.Width * p.Height > all.Width * all.Height) all.Width = p.Width, all.Height = p.Height;
    all.FrameRate = std::max(all.FrameRate, p.FrameRate);
    all.Read = all.Read && p.Read;
    all.OddFrameSize = all.OddFrameSize || p.OddFrameSize;
    all.AudioStreams = std::max(all.AudioStreams, p.AudioStreams);
    all.NonOpusAudio = all.NonOpusAudio || p.NonOpusAudio;
    const PacketFigures& f = p.Packets;
    PacketFigures& t = all.Packets;
    t.Read = t.Read && f.Read;
    t.VideoFrames += f.VideoFrames;
    t.VideoSpanSec += f.VideoSpanSec;
    // Gaps are compared, not added, and only within parts; the join between two files does not
    // count as a gap.
    t.LongestFrameGap = std::max(t.LongestFrameGap, f.LongestFrameGap);
    t.VideoHeldSec += f.VideoHeldSec;
    t.FrameRate = std::max(t.FrameRate, f.FrameRate);
    t.AudioPackets += f.AudioPackets;
    t.AudioSpanSec += f.AudioSpanSec;
    t.AudioHeldSec += f.AudioHeldSec;
    t.AudioGapSec += f.AudioGapSec;
    t.SilenceSec += f.SilenceSec;
  }
  return all;
}

// ffprobe's two looks at one input: its streams, then its packets.
errors::Result<Probed> ProbeInput(const Limits& limits, const std::string& input,
                                  std::string_view format, int64_t size) {
  auto probed = ProbeRecording(limits, input, format);
  if (!probed.ok()) return probed;
  // The packet pass runs only after the stream pass succeeded, and its figures are stored in the
  // same Probed.
  auto packets = ProbePackets(limits, input, format, size);
  if (!packets.ok()) return packets.error();
  probed->Packets = *packets;
  return probed;
}

}  // namespace

errors::Result<std::string> ConvertRecordFile(const logger::SugaredLogger& log,
                                              const std::string& input,
                                              std::string_view target_extension,
                                              const Limits& limits, ConversionStats* stats,
                                              std::string_view task_id,
                                              const ProbedHook& on_probed) {
  std::string_view ext = recording::Extension(input);
  // Without an extension ext is empty, so the whole name is kept and the target is appended.
  std::string output = input.substr(0, input.size() - ext.size()) + std::string(target_extension);
  // Tested before the kind, so "rec.mp3" with target ".mp3" gets this error and not the one for
  // unknown extensions.
  if (ext == target_extension) return ErrDoesNotNeedConvert;

  // Set by every case that does not return.
  Command command;
  Invocation kind = Invocation::kRemux;
  const char* format = "";
  switch (recording::OfFile(input).kind) {
    case recording::Kind::kTransportStream:
      command = RemuxCommand(input, output);
      kind = Invocation::kRemux;
      format = "mpegts";
      break;
    case recording::Kind::kMatroska:
      command = ConvertVideoWithEncodeCodecsCommand(input, output);
      kind = Invocation::kVideo;
      format = "matroska";
      break;
    case recording::Kind::kOgg:
      command = ConvertAudioCommand(input, output);
      kind = Invocation::kAudio;
      format = "ogg";
      break;
    case recording::Kind::kMp4:
    case recording::Kind::kUnknown: return ErrUnknownInputFileExtension;
  }

  // Every failure from here on is logged once, with what ffmpeg said, and counted by its reason.
  auto failed = [&](const errors::Error& err, std::string_view reason,
                    const std::string& stderr_tail) {
    // The lambda captures by reference, so the logged command is the one current at the time of
    // failure: the plain one after a failed probe, the adjusted one after a failed run.
    metrics::FfmpegFailure(reason);
    log.With({{"task_id", std::string(task_id)},
              {"reason", std::string(reason)},
              {"ffmpeg_stderr", stderr_tail}})
        .Errorf("Failed to convert file {} to {}, cmd={}: {}", input, target_extension,
                CommandLine(command), err);
    return err;
  };

  metrics::StageTimer stage(metrics::Stage::kConvert);
  // Taken before probing, so the time logged at the end includes ffprobe's share.
  auto start = std::chrono::steady_clock::now();
  // The size the bounds follow; a file that can't be looked at fails in ffmpeg with its own words.
  struct stat st {};
  const int64_t size = ::stat(input.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  // A WebM of several appended files is probed, and converted, file by file.
  std::vector<SegmentPart> parts;
  std::vector<int64_t> part_sizes;
  if (kind == Invocation::kVideo) {
    auto segments = MatroskaSegments(input, kMaxSegments);
    // 64 files are still converted; the 65th causes the refusal. If the scan itself fails, the
    // input goes on as a single file.
    if (segments.ok() && segments->size() > kMaxSegments) {
      return failed(errors::Error::WithCause(
                        fmt::format("recording refused: it is made of more than {} appended files",
                                    kMaxSegments),
                        ErrImplausibleRecording),
                    "refused", "");
    }
    // A single segment leaves parts empty, which is what later selects the plain command.
    if (segments.ok() && segments->size() > 1) {
      for (const Segment& s : *segments) {
        parts.push_back({SegmentInput(input, s.start, s.end)});
        // Kept at the same index as its part, so each part is probed against its own byte count
        // and not the whole file's.
        part_sizes.push_back(s.end - s.start);
      }
    }
  }
  errors::Result<Probed> probed = Probed{};
  if (parts.empty()) {
    // A remux skips the packet pass; the command changes below that use packet figures apply to
    // video and audio only.
    probed = kind == Invocation::kRemux ? ProbeRecording(limits, input, format)
                                        : ProbeInput(limits, input, format, size);
  } else {
    std::vector<Probed> each;
    for (size_t i = 0; i < parts.size(); ++i) {
      SegmentPart& part = parts[i];
      auto one = ProbeInput(limits, part.input, format, part_sizes[i]);
      if (!one.ok()) {
        // The first part that fails ends the loop and hands its error to probed, which also keeps
        // Joined from running on an incomplete list.
        probed = one;
        break;
      }
      part.video = one->Width > 0;
      part.audio = one->AudioStreams > 0;
      part.width = one->Width;
      part.height = one->Height;
      // The longer of the two streams sets the part's length: 8.0 s of video with 7.9 s of audio
      // gives 8.0. When the packets show no span, the declared duration stands in.
      part.seconds = std::max(one->Packets.VideoSpanSec, one->Packets.AudioSpanSec);
      if (part.seconds <= 0) part.seconds = one->DurationSec;
      each.push_back(*one);
    }
    if (probed.ok()) probed = Joined(each);
  }
  if (!probed.ok()) {
    // An ffprobe that did not start is counted as "not_started", any other probe error as "probe".
    // The tail is empty in both cases because ffmpeg has not run yet.
    if (errors::Is(probed.error(), process::ErrNotStarted))
      return failed(errors::Wrap(probed.error(), "probe recording"), "not_started", "");
    return failed(probed.error(), "probe", "");
  }
  if (auto err = CheckPlausible(limits, kind, *probed, size); !err.ok())
    return failed(err, "refused", "");
  // Recordings the plain invocations cannot convert get the smallest change that makes them
  // convert; every other recording keeps its invocation as it is.
  if (kind == Invocation::kVideo) {
    if (!parts.empty()) {
      // This replaces the plain command altogether, so the odd size is passed in as an argument
      // and WithEvenFrameSize is left to the single-file case.
      command = ConcatSegmentsCommand(parts, output, probed->OddFrameSize);
    } else if (probed->OddFrameSize) {
      command = WithEvenFrameSize(command);
    }
    if (probed->Packets.LongestFrameGap > kFarApartFramesSec) {
      command = WithFramesAtTheirTimes(command);
    }
    // Comes last because it puts the option before every "-i" in the list; applied earlier, it
    // would be lost when the command for several parts replaces the plain one.
    command = WithCodecThreads(command, limits.Threads);
  }
  // No audio streams counts as a finding only if ffprobe really read the file; otherwise the plain
  // command is kept.
  if (kind == Invocation::kAudio && probed->Read) {
    if (probed->AudioStreams == 0) return failed(ErrNoAudioStream, "refused", "");
    // Builds a fresh list, so it has to precede WithGapsAsSilence, whose change it would otherwise
    // discard.
    if (probed->NonOpusAudio) command = ConvertAudioCommand(input, output, false);
    if (probed->Packets.AudioGapSec > 0) command = WithGapsAsSilence(command);
  }
  process::RunOptions options;
  options.limits = ConversionLimits(limits, kind, *probed, size);
  // Reached only after every refusal above, so the hook does not hear of a refused recording.
  if (on_probed) on_probed(kind, *probed);

  std::string line = CommandLine(command);
  log.Infof("Start to convert file {} to {},cmd={}", input, target_extension, line);
  process::RunUsage usage;
  process::OutputTail tail(kStderrTailLines, kStderrTailBytes);
  std::string reason;
  // The options hold pointers to these locals, which must therefore outlive the call to Run.
  options.usage = &usage;
  options.stderr_tail = &tail;
  options.failure_reason = &reason;
  errors::Error err = process::Run(command, options);
  // Filled after a failed run too, but left untouched when the function returned before ffmpeg was
  // run.
  if (stats != nullptr) *stats = ConversionStats{options.limits, usage};
  metrics::FfmpegRun(err.ok());
  if (!err.ok()) return failed(err, reason, tail.Text());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  log.Infof("File {} converted to {}, cmd={}, time={} ms", input, target_extension, line,
            ms.count());
  return output;
}

}  // namespace rc::ffmpeg
