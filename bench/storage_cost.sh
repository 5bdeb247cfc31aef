#!/usr/bin/env bash
# What the service's transfers cost the storage server: each way of moving an object of 128 MiB
# (a converted TS) and of 8 MiB (a converted WebM) is repeated RC_STORAGE_ROUNDS times (default
# 4), and the gateway's CPU seconds (radosgw, ceph-osd and ceph-mon of this run's gateway) and the
# requests it logged (its access log lines) are divided by the transfers:
#   the service's S3 client as it ran before (parts of 16 MiB above 16 MiB, bodies signed by their
#   SHA-256), with one PUT up to 256 MiB (multipart_threshold), with Content-MD5 in place of the
#   SHA-256, one PUT up to 128 MiB under each upload check (RC_BENCH_UPLOAD_CHECK: sha256,
#   content-md5, chunked-sha256), as the service sends now (internal/app/s3_upload_options.h: one
#   PUT up to 128 MiB, the check S3_UPLOAD_CHECK=auto picks here), and curl --aws-sigv4 (one PUT,
#   payload unsigned, as fleet.sh's tools); and the GETs of ours and of curl.
# Run it pinned as the fleet is (taskset -c 6,7 bash bench/storage_cost.sh). Uses the gateway of
# RC_TEST_S3_* when set (then RC_TEST_S3_LOG_DIR must name its logs), else starts one.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
rounds=${RC_STORAGE_ROUNDS:-4}
bench_init storage_cost
bench_build s3_transfer_bench
bench_s3
tool=$build/bench/s3_transfer_bench
rgw_log="$RC_TEST_S3_LOG_DIR/client.rgw.log"
[ -f "$rgw_log" ] || { echo "storage_cost.sh: no gateway log at $rgw_log" >&2; exit 1; }
head -c $((128 << 20)) /dev/urandom >"$work/big"
head -c $((8 << 20)) /dev/urandom >"$work/small"
s3_curl put probe/big "$work/big"
s3_curl put probe/small "$work/small"

# The gateway's access log lines since line $1, by kind of request.
requests_since() {
  tail -n +"$(($1 + 1))" "$rgw_log" | sed -n 's/.*beast: [^"]*"\([A-Z]*\) \([^ ]*\) HTTP[^"]*" \([0-9]*\).*/\1 \2 \3/p' |
    awk '{
      kind = $1
      if ($2 ~ /uploadId=.*partNumber=|partNumber=.*uploadId=/) kind = "PUT part"
      else if ($1 == "POST" && $2 ~ /[?&]uploads/) kind = "POST initiate"
      else if ($1 == "POST" && $2 ~ /uploadId=/) kind = "POST complete"
      else if ($1 == "DELETE" && $2 ~ /uploadId=/) kind = "DELETE abort"
      n[kind]++
    } END { for (k in n) printf "%s x%d, ", k, n[k] }' | sed 's/, $//'
}

printf '%-44s %8s %12s %10s  %s\n' "transfer (x$rounds)" "size" "gateway CPU" "wall" "requests per transfer (all rounds)"
measure() {  # LABEL SIZE_NAME put|get ENV... -- uses ours, or curl when ENV is "curl"
  local label=$1 size=$2 op=$3 lines c0 t0 i
  shift 3
  lines=$(wc -l <"$rgw_log")
  c0=$(storage_cpu); t0=$(now)
  for ((i = 0; i < rounds; i++)); do
    if [ "${1:-}" = curl ]; then
      if [ "$op" = put ]; then s3_curl put "m/$size-$i" "$work/$size"; else s3_curl get "probe/$size" "$work/got"; fi
    elif [ "$op" = put ]; then
      env "$@" "$tool" put "$bucket" "m/$size-$i" "$work/$size" >/dev/null
    else
      env "$@" "$tool" get "$bucket" "probe/$size" "$work/got" >/dev/null
    fi
  done
  sleep 1  # the gateway's log is written behind the answers
  printf '%-44s %8s %10.3f s %8.2f s  %s\n' "$label" "$size" \
    "$(calc "($(storage_cpu) - $c0) / $rounds")" "$(calc "($(now) - $t0) / $rounds")" "$(requests_since "$lines")"
}
for size in big small; do
  measure "ours before (parts of 16 MiB, SHA-256)" $size put RC_BENCH_MULTIPART_MIB=0 RC_BENCH_UPLOAD_CHECK=sha256
  measure "ours, one PUT up to 256 MiB, SHA-256" $size put RC_BENCH_MULTIPART_MIB=256 RC_BENCH_UPLOAD_CHECK=sha256
  measure "ours, parts of 16 MiB, Content-MD5" $size put RC_BENCH_MULTIPART_MIB=0 RC_BENCH_UPLOAD_CHECK=content-md5
  measure "ours, one PUT, Content-MD5" $size put RC_BENCH_UPLOAD_CHECK=content-md5
  measure "ours, one PUT, aws-chunked SHA-256" $size put RC_BENCH_UPLOAD_CHECK=chunked-sha256
  measure "ours now (one PUT up to 128 MiB, auto)" $size put RC_BENCH_NONE=1
  measure "curl (one PUT, unsigned)" $size put curl
  measure "ours GET" $size get RC_BENCH_NONE=1
  measure "curl GET" $size get curl
done
