#!/usr/bin/env bash
# Real recordings at the default conversion bounds, two at a time on this machine: what each took
# (wall time, ffmpeg's CPU time, peak memory, output size) against its bound, and the output's
# duration against the source's. A bound that real recordings come near is a bound set too tight.
#
# The recordings, made here with ffmpeg from its own sources and kept in RC_BENCH_MEDIA (default
# build-bench/media) for later runs:
#   webinar.webm   a 1080p30 WebM (VP8 at 2.5 Mbit/s, Opus 64 kbit/s) of RC_BENCH_MINUTES minutes
#                  (default 60), a minute's recording repeated by stream copy
#   screen.webm    a 1080p variable-frame-rate screen share whose picture changes every 20 s, of
#                  RC_BENCH_SCREEN_MINUTES minutes (default 60), with its sound
#   talk.ogg       Opus speech-band noise at 32 kbit/s, RC_BENCH_OGG_MINUTES minutes (default 120)
#   rec.ts         an H.264/AAC transport stream of RC_BENCH_TS_MIB MiB (default 4096), a
#                  minute's recording at about 20 Mbit/s repeated by stream copy
# Usage: bash bench/conversion_bounds.sh   (RC_BENCH_BUILD: the Release tree, default build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh
bench_init conversion_bounds
minutes=${RC_BENCH_MINUTES:-60}
screen_minutes=${RC_BENCH_SCREEN_MINUTES:-60}
ogg_minutes=${RC_BENCH_OGG_MINUTES:-120}
ts_mib=${RC_BENCH_TS_MIB:-4096}
media=${RC_BENCH_MEDIA:-$build/media}
mkdir -p "$media"
bench_build conversion_bounds_bench

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# N copies of a one-minute recording, joined by the concat demuxer without re-encoding.
repeat() {  # $1 = unit, $2 = copies, $3 = output, $4 = output format
  local list="$work/list.txt" i
  : > "$list"
  for i in $(seq "$2"); do echo "file '$(realpath "$1")'" >> "$list"; done
  ff -f concat -safe 0 -i "$list" -c copy -f "$4" "$3"
}

if [ ! -s "$media/webinar-$minutes.webm" ]; then
  echo "making a ${minutes}-minute 1080p WebM"
  ff -f lavfi -i testsrc2=s=1920x1080:r=30:d=60 -f lavfi -i sine=frequency=300:sample_rate=48000:d=60 \
    -c:v libvpx -b:v 2500k -deadline realtime -cpu-used 8 -c:a libopus -b:a 64k "$work/unit.webm"
  repeat "$work/unit.webm" "$minutes" "$media/webinar-$minutes.webm" webm
fi
if [ ! -s "$media/screen-$screen_minutes.webm" ]; then
  echo "making a ${screen_minutes}-minute variable-frame-rate screen share"
  # One picture every 20 s (the test pattern moves between them), passed through as it comes.
  ff -f lavfi -i "testsrc2=s=1920x1080:r=1/20:d=$((screen_minutes * 60))" \
    -f lavfi -i "sine=frequency=200:sample_rate=48000:d=$((screen_minutes * 60))" \
    -fps_mode passthrough -c:v libvpx -b:v 1000k -deadline realtime -cpu-used 8 -c:a libopus -b:a 32k \
    "$media/screen-$screen_minutes.webm"
fi
if [ ! -s "$media/talk-$ogg_minutes.ogg" ]; then
  echo "making a $ogg_minutes-minute Ogg"
  ff -f lavfi -i "anoisesrc=color=pink:sample_rate=48000:d=60" -af lowpass=3400 -c:a libopus -b:a 32k "$work/unit.ogg"
  repeat "$work/unit.ogg" "$ogg_minutes" "$media/talk-$ogg_minutes.ogg" ogg
fi
if [ ! -s "$media/rec-$ts_mib.ts" ]; then
  echo "making a ${ts_mib} MiB transport stream"
  ff -f lavfi -i testsrc2=s=1920x1080:r=30:d=60 -f lavfi -i sine=frequency=500:sample_rate=48000:d=60 \
    -c:v libx264 -preset ultrafast -b:v 20M -maxrate 20M -bufsize 20M -c:a aac -f mpegts "$work/unit.ts"
  unit=$(stat -c %s "$work/unit.ts")
  repeat "$work/unit.ts" "$(( (ts_mib * 1048576 + unit - 1) / unit ))" "$media/rec-$ts_mib.ts" mpegts
fi

# Each conversion writes next to its source: work on copies (links) in the scratch directory.
for f in "webinar-$minutes.webm" "screen-$screen_minutes.webm" "talk-$ogg_minutes.ogg" "rec-$ts_mib.ts"; do
  ln -f "$media/$f" "$work/$f" 2>/dev/null || cp "$media/$f" "$work/$f"
done
echo "converting, two at a time ($(nproc) cores)"
"$build/bench/conversion_bounds_bench" "$work/webinar-$minutes.webm" "$work/screen-$screen_minutes.webm" \
  "$work/talk-$ogg_minutes.ogg" "$work/rec-$ts_mib.ts"
