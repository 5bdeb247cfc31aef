#!/usr/bin/env bash
# End-to-end benchmark of the conversion pipeline: one encrypted MPEG-TS recording (1 GiB by
# default) through record_converter (download, decrypt, remux, encrypt, upload, record), compared
# in the same run with the same steps done by standard tools: `aws s3 cp` (Debian's awscli) down,
# `openssl enc -d -aes-256-ofb`, `ffmpeg` remux, `openssl enc -aes-256-ofb`, `aws s3 cp` up.
# Prints the wall-clock and CPU seconds (user + system) of every tool and their sums, the CPU
# seconds of the service itself (its ffmpeg children excluded) and of its ffmpeg children, and the
# service's peak resident memory (VmHWM).
# Targets: service time at most 0.70 of the tools' sum; service peak RSS at most 32 MiB.
#
# Usage: bench/pipeline.sh [SIZE_MIB]   (default 1024)
# RC_BENCH_PLAIN=1 takes a plain recording instead (no decryption or encryption on either side).
# RC_BENCH_PERF=1 also profiles the service while it converts (perf, from Debian's linux-perf) and
# prints the functions that took most of its own CPU (its own process only: the samples of its
# children, ffprobe and ffmpeg, are left out).
# Uses the S3 server named by RC_TEST_S3_* when set, else starts one (testing/rgw/rgw.sh) and
# stops it afterwards. Env: RC_BENCH_BUILD (build directory, default build-bench), RC_JOBS,
# TMPDIR (scratch space: about 4 x SIZE).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
size_mib=${1:-1024}
bench_init pipeline

timed() {  # $1 = label; rest = command. Prints and records its wall-clock and CPU seconds.
  local label=$1 c0 c1 s0 s1
  shift
  c0=$(ticks)
  s0=$(storage_cpu)
  : >"$work/time"
  timed_cmd "$work/time" "$@"
  c1=$(ticks)
  s1=$(storage_cpu)
  local wall user sys
  read -r wall user sys _ <"$work/time"
  printf '    %-30s %7.2f s   CPU %6.2f s (user %.2f, sys %.2f)   CPUs %3.0f%% busy, storage server %5.2f CPU s\n' \
    "$label" "$wall" "$(calc "$user + $sys")" "$user" "$sys" "$(busy "$c0" "$c1")" "$(calc "$s1 - $s0")"
  tool_sum=$(calc "$tool_sum + $wall")
  tool_cpu=$(calc "$tool_cpu + $user + $sys")
}

bench_build record_converter platform_standin
bench_s3

plain=${RC_BENCH_PLAIN:-}
kind=encrypted
[ -z "$plain" ] || kind=plain
echo "== preparing a ${size_mib} MiB $kind TS recording"
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1280x720:rate=25" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" -c:v mpeg2video -b:v 60M -minrate 60M \
  -maxrate 60M -bufsize 4M -c:a mp2 -b:a 192k -f mpegts -fs "$((size_mib * 1024 * 1024))" \
  -y "$work/source.ts" </dev/null
openssl rand 32 >"$work/master.key"; openssl rand 16 >"$work/master.iv"
openssl rand 32 >"$work/record.key"; openssl rand 16 >"$work/record.iv"
MK=$(hex "$work/master.key"); MIV=$(hex "$work/master.iv")
RK=$(hex "$work/record.key"); RIV=$(hex "$work/record.iv")
openssl enc -aes-256-cbc -K "$MK" -iv "$MIV" -in "$work/record.key" -out "$work/record.key.sealed"
openssl enc -aes-256-cbc -K "$MK" -iv "$MIV" -in "$work/record.iv" -out "$work/record.iv.sealed"
enc=.enc
if [ -n "$plain" ]; then
  enc=
else
  openssl enc -aes-256-ofb -K "$RK" -iv "$RIV" -in "$work/source.ts" -out "$work/source.ts.enc"
  rm "$work/source.ts"
fi
bytes=$(stat -c %s "$work/source.ts$enc")
s3 s3 cp --only-show-errors "$work/source.ts$enc" "s3://$bucket/bench/ev/rec.ts$enc"
s3 s3 cp --only-show-errors "$work/source.ts$enc" "s3://$bucket/tools/ev/rec.ts$enc"
rm "$work/source.ts$enc"
sync
echo "    $bytes bytes; load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"

echo "== standard tools, one after the other"
tool_sum=0
tool_cpu=0
mkdir -p "$work/tools"
timed "aws s3 cp (download)" "$AWS" --endpoint-url "http://$RC_TEST_S3_ENDPOINT" s3 cp --only-show-errors "s3://$bucket/tools/ev/rec.ts$enc" "$work/tools/rec.ts$enc"
[ -n "$plain" ] ||
  timed "openssl enc -d -aes-256-ofb" openssl enc -d -aes-256-ofb -K "$RK" -iv "$RIV" -in "$work/tools/rec.ts.enc" -out "$work/tools/rec.ts"
timed "ffmpeg remux" ffmpeg -fflags +genpts+igndts -loglevel warning -i "$work/tools/rec.ts" -vcodec copy -acodec copy -threads 1 -y "$work/tools/rec.mp4" </dev/null
read -r _ fu fs _ <"$work/time"
ffmpeg_cpu=$(calc "$fu + $fs")
if [ -z "$plain" ]; then
  NK=$(openssl rand -hex 32); NIV=$(openssl rand -hex 16)
  timed "openssl enc -aes-256-ofb" openssl enc -aes-256-ofb -K "$NK" -iv "$NIV" -in "$work/tools/rec.mp4" -out "$work/tools/rec.mp4.enc"
fi
timed "aws s3 cp (upload)" "$AWS" --endpoint-url "http://$RC_TEST_S3_ENDPOINT" s3 cp --only-show-errors "$work/tools/rec.mp4$enc" "s3://$bucket/tools/ev/rec.mp4$enc"
printf '    %-30s %7.2f s   CPU %6.2f s\n' "sum" "$tool_sum" "$tool_cpu"
rm -rf "$work/tools"
sync

echo "== record_converter"
key_text= iv_text=
if [ -z "$plain" ]; then
  key_text=$(hex "$work/record.key.sealed") iv_text=$(hex "$work/record.iv.sealed")
fi
cat >"$work/standin.json" <<JSON
{"master_keys": {"bench-org": {"key": "$MK", "init_vector": "$MIV"}},
 "events": [{"ID": "ev", "OrgID": "bench-org"}],
 "tasks": [{"id": "bench", "event_id": "ev", "s3_source_path": "bench/ev/rec.ts$enc",
            "file_enc_key": "$key_text", "file_enc_iv": "$iv_text",
            "organization_id": "bench-org"}]}
JSON
bench_standin "$work/standin.json"
bench_converter converter 2

count() {  # $1 = key of the state file's list
  python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))[sys.argv[2]]))' "$standin_state" "$1" 2>/dev/null || echo 0
}
while [ "$(count fetched_tasks)" -eq 0 ]; do
  kill -0 "$converter_pid" 2>/dev/null || { cat "$work/converter.log" >&2; exit 1; }
  sleep 0.02
done
t0=$(now)
c0=$(ticks)
s0=$(storage_cpu)
read -r own0 children0 < <(proc_cpu "$converter_pid")
if [ -n "${RC_BENCH_PERF:-}" ]; then
  # Samples the service's own threads only (ffmpeg children are other processes).
  perf record -q -F 499 -p "$converter_pid" -o "$work/perf.data" >/dev/null 2>&1 &
  perf_pid=$!
fi
# Polled with grep, not python: a poller that starts an interpreter every few milliseconds would
# take CPU time from the service it measures.
until grep -q '"/vazureza.Vazureza/RecordConvertTaskUpdateStatus"' "$standin_state" 2>/dev/null; do
  kill -0 "$converter_pid" 2>/dev/null || { cat "$work/converter.log" >&2; exit 1; }
  sleep 0.02
done
t1=$(now)
c1=$(ticks)
s1=$(storage_cpu)
service=$(elapsed "$t0" "$t1")
hwm=$(peak_rss_kib "$converter_pid")
# CPU seconds of the service itself and of the children it has reaped (ffmpeg; it waits for each
# before it goes on), from the fetch on: start-up excluded.
read -r own1 children1 < <(proc_cpu "$converter_pid")
if [ -n "${perf_pid:-}" ]; then
  kill -INT "$perf_pid"; wait "$perf_pid" || true
  # perf follows the children too (ffprobe, ffmpeg, and each between its fork and its exec): only
  # the samples of the service's own process count, and shares are of those.
  comms=$(perf report -i "$work/perf.data" --pid "$converter_pid" --sort comm --stdio 2>/dev/null |
    awk '!/^#/ && NF >= 2 { print $2 }' | paste -sd, -)
  others=$(perf report -i "$work/perf.data" --sort pid --stdio 2>/dev/null |
    awk -v p="$converter_pid" '!/^#/ && NF >= 2 { split($2, a, ":"); if (a[1] != p) print $2 }' |
    paste -sd, -)
  echo "== profile of the service's own CPU (perf, self time, top 25; threads: $comms; left out: ${others:-none})"
  perf report -i "$work/perf.data" --no-children --pid "$converter_pid" --percentage relative \
    --sort dso,symbol --stdio 2>/dev/null | awk '!/^#/ && NF' | head -25 |
    cut -c1-120 | sed 's/^/    /' || true
fi
own=$(calc "$own1 - $own0")
children=$(calc "$children1 - $children0")
bench_stop_converter "$converter_pid"
outcome=$(python3 -c 'import json,sys; u=json.load(open(sys.argv[1]))["status_updates"][0]; print(u.get("status"), u.get("error",""))' "$standin_state")
# The service's own timeline, in seconds since the task was fetched.
python3 - "$work/converter.log" <<'PY' || true
import datetime, json, sys
t0 = None
for line in open(sys.argv[1]):
    try:
        rec = json.loads(line)
    except ValueError:
        continue
    ts = datetime.datetime.fromisoformat(rec["timestamp"].rstrip("Z")[:26])
    if rec["msg"].startswith("need convert task"):
        t0 = ts
    if t0 is not None:
        print("    %7.2f s  %s" % ((ts - t0).total_seconds(), rec["msg"][:110]))
PY
printf '    %-30s %6.2f s own (ffmpeg excluded), %.2f s ffmpeg, %.2f s together; storage server %.2f s\n' \
  "service CPU" "$own" "$children" "$(calc "$own + $children")" "$(calc "$s1 - $s0")"
printf '    %-30s %7.2f s   CPUs %3.0f%% busy (task fetched -> outcome reported: %s)\n' "end to end" "$service" "$(busy "$c0" "$c1")" "$outcome"

echo "== figures"
ratio=$(calc "$service / $tool_sum")
printf '    service / tools                     %7.3f   (target <= 0.70)\n' "$ratio"
printf '    CPU: service own %.2f s + ffmpeg %.2f s = %.2f s; tools %.2f s (ffmpeg %.2f s, the others %.2f s)\n' \
  "$own" "$children" "$(calc "$own + $children")" "$tool_cpu" "$ffmpeg_cpu" "$(calc "$tool_cpu - $ffmpeg_cpu")"
printf '    service peak RSS (VmHWM)            %7.1f MiB (target <= 32)\n' "$(calc "$hwm / 1024")"
