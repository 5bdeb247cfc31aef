#!/usr/bin/env bash
# AES-256-OFB file-to-file throughput of the service's encrypter against `openssl speed -evp
# aes-256-ofb` on the same machine, and its peak resident memory for two file sizes.
# Targets: throughput at least 0.9 of openssl's (its 16384-byte column); peak RSS flat and under
# 32 MiB.
# `openssl speed` divides by user CPU time unless given -elapsed; both figures are taken, and the
# encrypter is measured by wall-clock time (against -elapsed) and by CPU time, user + system
# (against the default), and by the CPU time of its busier thread (the rate an otherwise idle
# machine would give, since file I/O and the key stream run on two threads). On a busy machine the
# wall-clock figures mean little.
# Usage: bench/aes_ofb.sh [BUILD_DIR] [SIZE_MIB]   (defaults: build-bench, 1024)
# Scratch files go to $TMPDIR (default /tmp; /dev/shm keeps the disk out of it) and are removed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
size_mib=${2:-1024}

if [ ! -x "$build/bench/aes_ofb_file_bench" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target aes_ofb_file_bench -j "${RC_JOBS:-2}" >/dev/null
fi
tool=$build/bench/aes_ofb_file_bench

scratch=$(mktemp -d "${TMPDIR:-/tmp}/aes_ofb_bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

small_mib=$(( size_mib / 8 > 0 ? size_mib / 8 : 1 ))
head -c "$((small_mib * 1024 * 1024))" /dev/urandom > "$scratch/small"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$scratch/in"

# The last figure of the result row is the 16384-byte blocks, in 1000s of bytes per second.
speed() {
  openssl speed -seconds 3 "$@" -evp aes-256-ofb 2>/dev/null |
    awk '/^AES-256-OFB/ {v=$NF} END {sub(/k$/, "", v); print v}'
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
openssl_cpu=$(speed)
echo "== encrypter, ${small_mib} MiB file"
small_out=$("$tool" "$scratch/small" "$scratch/small.enc" 1)
echo "$small_out"
echo "== encrypter, ${size_mib} MiB file"
big_out=$("$tool" "$scratch/in" "$scratch/out" 3)
echo "$big_out"
openssl_wall=$(speed -elapsed)

awk -v oc="$openssl_cpu" -v ow="$openssl_wall" \
    -v w="$(echo "$big_out" | field best_kB_per_s)" -v c="$(echo "$big_out" | field best_cpu_kB_per_s)" \
    -v p="$(echo "$big_out" | field best_path_kB_per_s)" \
    -v rs="$(echo "$small_out" | field peak_rss_kib)" -v rb="$(echo "$big_out" | field peak_rss_kib)" \
    -v ms="$small_mib" -v mb="$size_mib" 'BEGIN {
  printf "== summary (MB/s = 10^6 bytes/s; openssl: 16 KiB blocks)\n"
  printf "wall clock: encrypter %.0f MB/s, openssl speed -elapsed %.0f MB/s, ratio %.2f (target >= 0.90)\n", w / 1000, ow / 1000, w / ow
  printf "CPU time:   encrypter %.0f MB/s, openssl speed (user CPU) %.0f MB/s, ratio %.2f\n", c / 1000, oc / 1000, c / oc
  printf "CPU time of the busier thread (idle-machine rate): encrypter %.0f MB/s, ratio %.2f to openssl (user CPU) (target >= 0.90)\n", p / 1000, p / oc
  printf "peak RSS: %d KiB for %d MiB, %d KiB for %d MiB (target < 32768 KiB, flat)\n", rs, ms, rb, mb
}'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
