#!/usr/bin/env bash
# Fleet benchmark: a queue of mixed recordings (by default 8 MPEG-TS of 128 MiB, 4 WebM of 20 s and
# 4 Ogg of 2 min; every second one of each kind encrypted as the platform stores them) converted
#   1. by one record_converter with MAX_TASKS_PROCESSING_COUNT=RC_FLEET_SLOTS (default 2),
#   2. by the standard tools, as many jobs at a time (`xargs -P`): download (`aws s3 cp`, or curl
#      with RC_FLEET_CLIENT=curl), `openssl enc -d -aes-256-ofb`, ffmpeg with the service's
#      arguments, `openssl enc -aes-256-ofb`, upload,
#   3. by two record_converter instances sharing one platform stand-in and one bucket, each with
#      MAX_TASKS_PROCESSING_COUNT=2, checking that no task was taken twice.
# Prints the total wall time, the CPU seconds (user + system) and the peak RSS of each side, split
# into ffmpeg and the rest. Target: the service's wall time at most 0.8 of the tools'.
#
# RC_FLEET_MODE=matrix instead runs, in one run, the queue of RC_FLEET_MIX (default: the mix
# above; ts: 16 TS; webm: 16 WebM) through: the service at 2 slots, at 4 and at 8 (fixed counts),
# with the budget (MAX_TASKS_PROCESSING_CORES=RC_FLEET_CORES, default 2, and
# MAX_TASKS_PROCESSING_COUNT=8), the budget with S3_TRANSFER_STREAMS=RC_FLEET_STREAMS (default 4),
# every one with SCANNING_WHEN_TASK_ENDS=true; and the tools with
# curl under xargs -P 2, 4 and 8. For each: wall time, tasks per minute, CPU (the service and its
# ffmpeg, or every tool), the storage server's CPU, the peak of the summed RSS of the process and
# all its descendants (sampled every 0.5 s), and the conversion bounds that fired. With
# RC_FLEET_REMOTE=1 both sides reach the storage through a fault proxy of their own
# (testing/faultproxy/fault_proxy) with RC_FLEET_THROTTLE bytes a second per connection and
# direction (default 40 MiB) and RC_FLEET_DELAY_MS each way (default 10: a round trip of 20 ms);
# the proxies' request logs are summed per task.
#
# Usage: bench/fleet.sh   (pinned as the figures are: taskset -c 6,7 bash bench/fleet.sh)
# Env: RC_FLEET_TS, RC_FLEET_TS_MIB, RC_FLEET_WEBM, RC_FLEET_WEBM_SEC, RC_FLEET_OGG, RC_FLEET_OGG_SEC
# (counts and sizes; defaults 8, 128, 4, 20, 4, 120), RC_FLEET_CLIENT (aws or curl),
# RC_FLEET_TIMEOUT (seconds each side may take, default 3600), RC_FLEET_SCANNING_WHEN_TASK_ENDS
# (the service's SCANNING_WHEN_TASK_ENDS, default false), RC_FLEET_TLS=1 (the service and the
# tools' transfers reach the gateway over HTTPS, as rgw.sh offers; bodies then go unsigned on
# both sides), RC_FLEET_SLOTS, RC_FLEET_MODE, RC_FLEET_MIX, RC_FLEET_CORES, RC_FLEET_REMOTE,
# RC_FLEET_THROTTLE, RC_FLEET_DELAY_MS, RC_FLEET_STREAMS, RC_FLEET_ROUNDS (matrix rounds, odd ones
# the service first, even ones the tools first; each row the fastest; default 1), RC_BENCH_BUILD, RC_JOBS,
# RC_BENCH_KEEP=1, TMPDIR (scratch: about 3 x the sum of the recordings).
# Uses the S3 server named by RC_TEST_S3_* when set, else starts one (testing/rgw/rgw.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
ts_count=${RC_FLEET_TS:-8}
ts_mib=${RC_FLEET_TS_MIB:-128}
webm_count=${RC_FLEET_WEBM:-4}
webm_sec=${RC_FLEET_WEBM_SEC:-20}
ogg_count=${RC_FLEET_OGG:-4}
ogg_sec=${RC_FLEET_OGG_SEC:-120}
client=${RC_FLEET_CLIENT:-aws}
timeout=${RC_FLEET_TIMEOUT:-3600}
scan_when_task_ends=${RC_FLEET_SCANNING_WHEN_TASK_ENDS:-false}
tls=${RC_FLEET_TLS:-0}
slots=${RC_FLEET_SLOTS:-2}
mode=${RC_FLEET_MODE:-pair}
mix=${RC_FLEET_MIX:-default}
cores=${RC_FLEET_CORES:-2}
remote=${RC_FLEET_REMOTE:-0}
throttle=${RC_FLEET_THROTTLE:-$((40 << 20))}
delay_ms=${RC_FLEET_DELAY_MS:-10}
streams=${RC_FLEET_STREAMS:-4}
rounds=${RC_FLEET_ROUNDS:-1}
case "$mode" in pair | matrix) ;; *) echo "fleet.sh: RC_FLEET_MODE must be pair or matrix" >&2; exit 2 ;; esac
case "$mix" in
  default) ;;
  ts) ts_count=${RC_FLEET_TS:-16} webm_count=0 ogg_count=0 ;;
  webm) ts_count=0 webm_count=${RC_FLEET_WEBM:-16} ogg_count=0 ;;
  *) echo "fleet.sh: RC_FLEET_MIX must be default, ts or webm" >&2; exit 2 ;;
esac
if [ "$mode" = matrix ]; then
  client=curl scan_when_task_ends=true
  [ "$tls" = 0 ] || { echo "fleet.sh: the matrix runs over plain HTTP" >&2; exit 2; }
fi
case "$client" in aws | curl) ;; *) echo "fleet.sh: RC_FLEET_CLIENT must be aws or curl" >&2; exit 2 ;; esac
bench_init fleet
bench_build record_converter platform_standin fault_proxy
bench_s3
gateway=$RC_TEST_S3_ENDPOINT  # the tools' and the service's way to it, unless proxied
svc_s3=()
s3_url="http://$RC_TEST_S3_ENDPOINT" aws_tls=() curl_tls=""
if [ "$tls" = 1 ]; then
  [ -n "${RC_TEST_S3_TLS_ENDPOINT:-}" ] && [ -n "${RC_TEST_S3_CA_FILE:-}" ] ||
    { echo "fleet.sh: RC_FLEET_TLS=1 needs RC_TEST_S3_TLS_ENDPOINT and RC_TEST_S3_CA_FILE" >&2; exit 2; }
  svc_s3=(S3_API_URL="$RC_TEST_S3_TLS_ENDPOINT" S3_USE_SSL=true S3_CA_CERT="$RC_TEST_S3_CA_FILE")
  s3_url="https://$RC_TEST_S3_TLS_ENDPOINT" aws_tls=(--ca-bundle "$RC_TEST_S3_CA_FILE") curl_tls=tls
fi

echo "== preparing the recordings"
ff() { ffmpeg -hide_banner -loglevel error -y "$@" </dev/null; }
video=(-f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000")
ff "${video[@]}" -c:v mpeg2video -b:v 60M -minrate 60M -maxrate 60M -bufsize 4M -c:a mp2 -b:a 192k \
  -f mpegts -fs "$((ts_mib * 1024 * 1024))" "$work/src.ts"
ff "${video[@]}" -t "$webm_sec" -c:v libvpx -deadline realtime -cpu-used 8 -b:v 2M -c:a libopus \
  -f webm "$work/src.webm"
ff -f lavfi -i "sine=frequency=330:sample_rate=48000" -t "$ogg_sec" -c:a libopus -f ogg "$work/src.ogg"
# The platform's encryption: the recording in AES-256-OFB under a record key, the record key and
# vector each in AES-256-CBC under the organisation's master key.
openssl rand 32 >"$work/master.key"; openssl rand 16 >"$work/master.iv"
openssl rand 32 >"$work/record.key"; openssl rand 16 >"$work/record.iv"
MK=$(hex "$work/master.key"); MIV=$(hex "$work/master.iv")
RK=$(hex "$work/record.key"); RIV=$(hex "$work/record.iv")
openssl enc -aes-256-cbc -K "$MK" -iv "$MIV" -in "$work/record.key" -out "$work/record.key.sealed"
openssl enc -aes-256-cbc -K "$MK" -iv "$MIV" -in "$work/record.iv" -out "$work/record.iv.sealed"
KEY_TEXT=$(hex "$work/record.key.sealed"); IV_TEXT=$(hex "$work/record.iv.sealed")
for ext in ts webm ogg; do
  openssl enc -aes-256-ofb -K "$RK" -iv "$RIV" -in "$work/src.$ext" -out "$work/src.$ext.enc"
done

# The queue: "name object-key", one line per task; odd-numbered ones encrypted.
: >"$work/queue"
for kind in "ts $ts_count" "webm $webm_count" "ogg $ogg_count"; do
  # shellcheck disable=SC2086
  set -- $kind
  for ((i = 0; i < $2; i++)); do
    suffix=""
    [ $((i % 2)) = 1 ] && suffix=.enc
    echo "$1$i fleet/ev/$1$i.$1$suffix" >>"$work/queue"
  done
done
total=$(grep -c . "$work/queue")
bytes=0
while read -r name key; do
  src="$work/src.${key#*.}"
  s3 s3 cp --only-show-errors "$src" "s3://$bucket/$key"
  bytes=$((bytes + $(stat -c %s "$src")))
done <"$work/queue"
rm -f "$work"/src.*
sync
echo "    $total tasks ($ts_count TS of $ts_mib MiB, $webm_count WebM of $webm_sec s, $ogg_count Ogg of $ogg_sec s), $bytes bytes"

standin_config() {  # $1 = prefix of the task ids; writes the stand-in's configuration
  {
    echo '{"master_keys": {"bench-org": {"key": "'"$MK"'", "init_vector": "'"$MIV"'"}},'
    echo ' "events": [{"ID": "ev", "OrgID": "bench-org"}],'
    echo ' "tasks": ['
    local first=1 name key k v
    while read -r name key; do
      k=""; v=""
      [[ "$key" == *.enc ]] && { k=$KEY_TEXT; v=$IV_TEXT; }
      [ $first = 1 ] || echo ','
      first=0
      printf '  {"id": "%s%s", "event_id": "ev", "s3_source_path": "%s", "file_enc_key": "%s",' "$1" "$name" "$key" "$k"
      printf ' "file_enc_iv": "%s", "organization_id": "bench-org"}' "$v"
    done <"$work/queue"
    echo ']}'
  } >"$work/$1standin.json"
}

# Number of outcomes the stand-in has recorded: its count of status calls, read with sed rather
# than an interpreter, which polled twice a second would take CPU from the service it measures.
reported() {
  local n
  n=$(sed -n 's|.*"/vazureza.Vazureza/RecordConvertTaskUpdateStatus": \([0-9]*\).*|\1|p' "$standin_state" 2>/dev/null)
  echo "${n:-0}"
}

# Peak of the summed RSS (KiB) of process $1 and all its descendants, sampled into the file $2.
tree_rss_kib() {
  ps -e -o pid=,ppid=,rss= | awk -v root="$1" '
    { parent[$1] = $2; rss[$1] = $3 }
    END {
      for (p in rss) {
        for (q = p; q != "" && q != 0 && q != 1; q = parent[q]) if (q == root) { t += rss[p]; break }
      }
      print t + 0
    }'
}
sample_rss() {  # PID FILE: keeps the largest sample in FILE while PID lives
  local pid=$1 file=$2 peak=0 now
  while kill -0 "$pid" 2>/dev/null; do
    now=$(tree_rss_kib "$pid")
    [ "$now" -gt "$peak" ] && { peak=$now; echo "$peak" >"$file"; }
    sleep 0.5
  done
}

# The remote-like storage: a fault proxy towards the gateway, its endpoint in $proxy_endpoint.
start_proxy() {  # NAME
  "$build/testing/faultproxy/fault_proxy" --upstream "$gateway" --throttle "$throttle" \
    --delay-ms "$delay_ms" --log "$work/$1.requests" >"$work/$1.proxy" 2>&1 &
  PROXIES+=("$!")
  for _ in $(seq 100); do grep -q '^endpoint=' "$work/$1.proxy" 2>/dev/null && break; sleep 0.05; done
  proxy_endpoint=$(sed -n 's/^endpoint=//p' "$work/$1.proxy")
  [ -n "$proxy_endpoint" ] || { cat "$work/$1.proxy" >&2; echo "fleet.sh: the proxy did not start" >&2; exit 1; }
}
PROXIES=()
stop_proxies() { local p; for p in "${PROXIES[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; PROXIES=(); }
trap 'status=$?; stop_proxies; (exit "$status"); bench_cleanup' EXIT
# "requests per task by kind, and MiB each way" from a proxy's request log.
proxy_summary() {  # LOG TASKS
  awk -v tasks="$2" '
    $2 == "end" { up += $3; down += $4; next }
    $1 == "total" { next }
    {
      kind = $2
      if ($3 ~ /partNumber=/) kind = "part"
      else if ($2 == "POST") kind = ($3 ~ /uploads/ ? "initiate" : "complete")
      n[kind]++
    }
    END {
      for (k in n) out = out sprintf("%s %.2f, ", k, n[k] / tasks)
      printf "%sMiB up %.1f down %.1f", out, up / tasks / 1048576, down / tasks / 1048576
    }' "$1"
}

# Runs the queue through the converters named after the options (each with MAX_TASKS_PROCESSING_COUNT
# $max and the VAR=VALUE settings in $svc_env) until every task has an outcome; sets wall (from the
# start of the processes, so it includes their start-up and first poll), own_cpu, ffmpeg_cpu
# (sums), peak_kib (the largest VmHWM of a service process), tree_kib (the largest sampled sum of
# a service and its ffmpeg processes), storage and bounds (conversions a bound ended).
run_service() {
  local prefix=$1 max=$2 name pids=() samplers=() names=("${@:3}") t0 c0 s0 deadline own children peak i
  shift 2
  standin_config "$prefix"
  bench_standin "$work/${prefix}standin.json" "${prefix}standin"
  t0=$(now); c0=$(ticks); s0=$(storage_cpu)
  for name in "$@"; do
    : >"$work/$name.log"
    bench_converter "$name" "$max" LOG_APPLICATION_NAME="$name" SCANNING_WHEN_TASK_ENDS="$scan_when_task_ends" "${svc_s3[@]}" "${svc_env[@]}"
    pids+=("$converter_pid")
    echo 0 >"$work/$name.rss"
    sample_rss "$converter_pid" "$work/$name.rss" &
    samplers+=("$!")
  done
  deadline=$((SECONDS + timeout))
  until [ "$(reported)" -ge "$total" ]; do
    for pid in "${pids[@]}"; do
      kill -0 "$pid" 2>/dev/null || { tail -n 20 "$work"/*.log >&2; echo "fleet.sh: a record_converter stopped" >&2; exit 1; }
    done
    [ $SECONDS -lt $deadline ] || { echo "fleet.sh: the service did not finish within $timeout s" >&2; exit 1; }
    sleep 0.5
  done
  wall=$(elapsed "$t0" "$(now)")
  storage=$(calc "$(storage_cpu) - $s0")
  printf '    %d tasks in %.2f s   CPUs %3.0f%% busy, storage server %.2f CPU s\n' "$total" "$wall" \
    "$(busy "$c0" "$(ticks)")" "$storage"
  own_cpu=0; ffmpeg_cpu=0; peak_kib=0; tree_kib=0; bounds=0
  for i in "${!pids[@]}"; do
    # Every ffmpeg has been reaped once its task's outcome is reported.
    read -r own children < <(proc_cpu "${pids[$i]}")
    own_cpu=$(calc "$own_cpu + $own"); ffmpeg_cpu=$(calc "$ffmpeg_cpu + $children")
    peak=$(peak_rss_kib "${pids[$i]}")
    [ "$peak" -gt "$peak_kib" ] && peak_kib=$peak
    [ "${#pids[@]}" -gt 1 ] && printf '    %-12s CPU %.2f s own + %.2f s ffmpeg, peak RSS %.1f MiB\n' \
      "${names[$i]}" "$own" "$children" "$(calc "$peak / 1024")"
  done
  for pid in "${pids[@]}"; do bench_stop_converter "$pid"; done
  wait "${samplers[@]}"
  for name in "${names[@]}"; do
    peak=$(cat "$work/$name.rss")
    [ "$peak" -gt "$tree_kib" ] && tree_kib=$peak
    bounds=$((bounds + $(grep -c '"reason":"\(wall_time\|cpu_time\|memory\|output_size\)"' "$work/$name.log" || true)))
  done
  python3 - "$standin_state" <<'PY'
import collections, json, sys
state = json.load(open(sys.argv[1]))
outcomes = collections.Counter(u.get("status") for u in state["status_updates"])
print("    outcomes: %s; records created: %d" % (
    ", ".join("%s x%d" % (k, n) for k, n in sorted(outcomes.items(), key=str)), len(state["records"])))
for u in state["status_updates"]:
    if u.get("status") not in ("job_success", 4):
        print("    failed:", u.get("id"), u.get("error", ""))
PY
}

# One job: the steps the service takes for a task, each under GNU time, which appends
# "wall user sys peak_rss_kib" to the file of its kind (ffmpeg or other).
tools_job() {
  local name=$1 key=$2 dir="$work/tools/$1" file ext out target
  mkdir -p "$dir"
  file="$dir/${key##*/}"
  if [ "$client" = curl ]; then
    s3_curl_cmd get "$key" "$file" $curl_tls
    timed_cmd "$work/times.other" "${CURL_CMD[@]}"
  else
    timed_cmd "$work/times.other" "$AWS" --endpoint-url "$s3_url" $aws_tls_args s3 cp --only-show-errors "s3://$bucket/$key" "$file"
  fi
  if [[ "$file" == *.enc ]]; then
    timed_cmd "$work/times.other" openssl enc -d -aes-256-ofb -K "$RK" -iv "$RIV" -in "$file" -out "${file%.enc}"
    rm "$file"
    file=${file%.enc}
  fi
  ext=${file##*.}
  case "$ext" in
    ts) out=${file%.ts}.mp4
      timed_cmd "$work/times.ffmpeg" ffmpeg -fflags +genpts+igndts -loglevel warning -i "$file" -vcodec copy -acodec copy -threads 1 -y "$out" </dev/null ;;
    webm) out=${file%.webm}.mp4
      timed_cmd "$work/times.ffmpeg" ffmpeg -loglevel error -i "$file" -max_muxing_queue_size 9999 -c:v libx264 -r 30 -preset veryfast -crf 23 \
        -pix_fmt yuv420p -tune film -movflags +faststart -maxrate 8000K -bufsize 10000K -c:a aac -ac 2 -ar 48000 -b:a 128K -y "$out" </dev/null ;;
    ogg) out=${file%.ogg}.mp3
      timed_cmd "$work/times.ffmpeg" ffmpeg -loglevel error -c:a libopus -i "$file" -write_xing 0 -acodec libmp3lame -b:a 128k -ar 48000 -ac 2 "$out" </dev/null ;;
  esac
  target=$out
  if [[ "$key" == *.enc ]]; then
    timed_cmd "$work/times.other" openssl enc -aes-256-ofb -K "$(openssl rand -hex 32)" -iv "$(openssl rand -hex 16)" -in "$out" -out "$out.enc"
    target=$out.enc
  fi
  if [ "$client" = curl ]; then
    s3_curl_cmd put "tools/$name/${target##*/}" "$target" $curl_tls
    timed_cmd "$work/times.other" "${CURL_CMD[@]}"
  else
    timed_cmd "$work/times.other" "$AWS" --endpoint-url "$s3_url" $aws_tls_args s3 cp --only-show-errors "$target" "s3://$bucket/tools/$name/${target##*/}"
  fi
  rm -rf "$dir"
}
export -f tools_job timed_cmd s3_curl_cmd
aws_tls_args="${aws_tls[*]}"  # a CA file path without blanks (rgw.sh makes it under TMPDIR)
export work bucket client AWS s3_url aws_tls_args curl_tls RC_TEST_S3_TLS_ENDPOINT RC_TEST_S3_CA_FILE AWS_DEFAULT_REGION RK RIV RC_TEST_S3_ENDPOINT RC_TEST_S3_ACCESS_KEY RC_TEST_S3_SECRET_KEY
sum_cpu() { awk '{ t += $2 + $3 } END { printf "%.2f", t }' "$1"; }
max_rss() { awk '$4 > m { m = $4 } END { print m + 0 }' "$1"; }

# The queue by the tools, $1 jobs at a time, their transfers to $2 (host:port); sets tools_wall,
# tools_other, tools_ffmpeg, tools_storage and tools_tree_kib (the largest sampled sum of every
# tool process's RSS).
run_tools() {
  local jobs=$1 endpoint=$2 t0 c0 s0 xpid sampler
  : >"$work/times.other"; : >"$work/times.ffmpeg"
  t0=$(now); c0=$(ticks); s0=$(storage_cpu)
  RC_TEST_S3_ENDPOINT=$endpoint xargs -P "$jobs" -L 1 bash -c 'set -euo pipefail; tools_job "$@"' tools_job <"$work/queue" &
  xpid=$!
  echo 0 >"$work/tools.rss"
  sample_rss "$xpid" "$work/tools.rss" &
  sampler=$!
  wait "$xpid"
  tools_wall=$(elapsed "$t0" "$(now)")
  tools_storage=$(calc "$(storage_cpu) - $s0")
  wait "$sampler"
  printf '    %d tasks in %.2f s   CPUs %3.0f%% busy, storage server %.2f CPU s\n' "$total" "$tools_wall" \
    "$(busy "$c0" "$(ticks)")" "$tools_storage"
  tools_other=$(sum_cpu "$work/times.other"); tools_ffmpeg=$(sum_cpu "$work/times.ffmpeg")
  tools_tree_kib=$(cat "$work/tools.rss")
}

if [ "$mode" = matrix ]; then
  where="local storage"
  svc_endpoint=$gateway tools_endpoint=$gateway
  if [ "$remote" = 1 ]; then
    start_proxy service; svc_endpoint=$proxy_endpoint
    start_proxy tools; tools_endpoint=$proxy_endpoint
    where="remote-like storage: $((throttle >> 20)) MiB/s per connection, ${delay_ms} ms each way"
  fi
  # Each configuration's fastest run over the rounds, by label in the order first run.
  labels=()
  declare -A best_wall=() best_row=()
  row() {  # LABEL WALL CPU STORAGE TREE_KIB BOUNDS
    [ -n "${best_wall[$1]:-}" ] || labels+=("$1")
    if [ -z "${best_wall[$1]:-}" ] || awk -v a="$2" -v b="${best_wall[$1]}" 'BEGIN { exit !(a < b) }'; then
      best_wall[$1]=$2
      best_row[$1]="$(printf '    %-36s %8.2f %8.2f %8.2f %10.2f %12.1f %7s' "$1" "$2" "$(calc "60 * $total / $2")" "$3" "$4" "$(calc "$5 / 1024")" "$6")"
    fi
  }
  run_case() {  # LABEL PREFIX MAX VAR=VALUE...
    local label=$1 prefix=$2 max=$3
    shift 3
    svc_env=(S3_API_URL="$svc_endpoint" "$@")
    echo "== $label ($where)"
    run_service "$prefix" "$max" "$prefix"converter
    row "$label" "$wall" "$(calc "$own_cpu + $ffmpeg_cpu")" "$storage" "$tree_kib" "$bounds"
  }
  service_cases() {  # ROUND
    run_case "service, 2 slots (the default)" "r$1m2-" 2
    run_case "service, 4 slots" "r$1m4-" 4
    run_case "service, 8 slots" "r$1m8-" 8
    run_case "service, budget $cores cores, 8 slots" "r$1mb-" 8 MAX_TASKS_PROCESSING_CORES="$cores"
    run_case "service, budget, $streams transfer streams" "r$1ms-" 8 \
      MAX_TASKS_PROCESSING_CORES="$cores" S3_TRANSFER_STREAMS="$streams"
  }
  tools_cases() {
    local jobs
    for jobs in 2 4 8; do
      echo "== tools with curl, xargs -P $jobs ($where)"
      run_tools "$jobs" "$tools_endpoint"
      row "tools (curl), xargs -P $jobs" "$tools_wall" "$(calc "$tools_other + $tools_ffmpeg")" "$tools_storage" "$tools_tree_kib" "-"
    done
  }
  # The machine's state drifts over a session (memory the host took back costs its first writes),
  # so later runs may gain on earlier ones: odd rounds run the service first, even ones the tools.
  for ((round = 1; round <= rounds; round++)); do
    if [ $((round % 2)) = 1 ]; then service_cases "$round"; tools_cases; else tools_cases; service_cases "$round"; fi
  done
  echo "== figures: $total tasks ($ts_count TS of $ts_mib MiB, $webm_count WebM of $webm_sec s, $ogg_count Ogg of $ogg_sec s), $where; fastest of $rounds round(s)"
  printf '    %-36s %8s %8s %8s %10s %12s %7s\n' "" "wall s" "tasks/min" "CPU s" "storage s" "peak MiB" "bounds"
  for label in "${labels[@]}"; do printf '%s\n' "${best_row[$label]}"; done
  if [ "$remote" = 1 ]; then
    stop_proxies
    echo "    per task through the service's proxy (all service runs): $(proxy_summary "$work/service.requests" $((5 * rounds * total)))"
    echo "    per task through the tools' proxy (all tools runs):       $(proxy_summary "$work/tools.requests" $((3 * rounds * total)))"
  fi
  exit 0
fi

echo "== record_converter, one instance, MAX_TASKS_PROCESSING_COUNT=$slots, SCANNING_FOR_NEW_TASKS_TIME_SEC=1, SCANNING_WHEN_TASK_ENDS=$scan_when_task_ends"
svc_env=()
run_service one- "$slots" converter
svc_wall=$wall svc_own=$own_cpu svc_ffmpeg=$ffmpeg_cpu svc_peak=$peak_kib svc_storage=$storage

echo "== standard tools, $slots jobs at a time (xargs -P $slots, transfers with $client$([ "$tls" = 1 ] && echo ' over HTTPS'))"
run_tools "$slots" "$RC_TEST_S3_ENDPOINT"

echo "== figures (CPU = user + system seconds)"
printf '    %-34s %9s %10s %10s %10s %14s\n' "" "wall s" "CPU s" "ffmpeg" "the rest" "peak RSS MiB"
printf '    %-34s %9.2f %10.2f %10.2f %10.2f %14.1f\n' "record_converter (1 instance)" "$svc_wall" \
  "$(calc "$svc_own + $svc_ffmpeg")" "$svc_ffmpeg" "$svc_own" "$(calc "$svc_peak / 1024")"
printf '    %-34s %9.2f %10.2f %10.2f %10.2f %14.1f\n' "tools (xargs -P $slots, $client)" "$tools_wall" \
  "$(calc "$tools_other + $tools_ffmpeg")" "$tools_ffmpeg" "$tools_other" "$(calc "$(max_rss "$work/times.other") / 1024")"
printf '    peak RSS: the service process itself against the largest tool process other than ffmpeg; ffmpeg (same arguments on both sides) peaked at %.1f MiB\n' \
  "$(calc "$(max_rss "$work/times.ffmpeg") / 1024")"
printf '    service wall / tools wall            %7.3f   (target <= 0.8)\n' "$(calc "$svc_wall / $tools_wall")"
printf '    storage server CPU, service / tools  %7.3f   (%.2f s / %.2f s)\n' "$(calc "$svc_storage / $tools_storage")" "$svc_storage" "$tools_storage"

svc_env=()
echo "== record_converter, two instances sharing the stand-in and the bucket"
run_service two- 2 instance-a instance-b
printf '    %d tasks in %.2f s; CPU %.2f s own + %.2f s ffmpeg; largest peak RSS %.1f MiB\n' "$total" "$wall" \
  "$own_cpu" "$ffmpeg_cpu" "$(calc "$peak_kib / 1024")"
# Who took what: each instance logs "need convert task <key>" for every task it took; the stand-in
# lists every task it handed out and every outcome reported.
python3 - "$standin_state" "$total" "$work/instance-a.log" "$work/instance-b.log" <<'PY'
import collections, json, sys
state = json.load(open(sys.argv[1]))
total = int(sys.argv[2])
fetched = collections.Counter(t["id"] for t in state["fetched_tasks"])
reported = collections.Counter(u["id"] for u in state["status_updates"])
taken = {}
for path in sys.argv[3:]:
    name = path.rsplit("/", 1)[1][:-4]
    keys = []
    for line in open(path):
        try:
            msg = json.loads(line).get("msg", "")
        except ValueError:
            continue
        if msg.startswith("need convert task "):
            keys.append(msg[len("need convert task "):])
    taken[name] = keys
    print("    %s took %d: %s" % (name, len(keys), " ".join(sorted(k.rsplit("/", 1)[1] for k in keys))))
by_key = collections.Counter(k for keys in taken.values() for k in keys)
twice = sorted(k for k, n in by_key.items() if n > 1)
problems = []
if twice:
    problems.append("taken by more than one: " + " ".join(twice))
if any(n > 1 for n in fetched.values()) or len(fetched) != total:
    problems.append("stand-in handed out %d distinct tasks in %d fetches (want %d)" % (len(fetched), sum(fetched.values()), total))
if any(n > 1 for n in reported.values()) or len(reported) != total:
    problems.append("%d outcomes for %d distinct tasks (want %d each once)" % (sum(reported.values()), len(reported), total))
if sum(by_key.values()) != total:
    problems.append("the instances' logs name %d tasks (want %d)" % (sum(by_key.values()), total))
if problems:
    print("    FAILED:", "; ".join(problems))
    sys.exit(1)
print("    no task taken twice: %d tasks, each fetched once, taken by one instance and reported once" % total)
PY
