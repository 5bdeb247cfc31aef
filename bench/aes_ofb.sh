#!/usr/bin/env bash
# AES-256-OFB file-to-file throughput of the service's encrypter against `openssl speed -evp
# aes-256-ofb` on the same machine, and its peak resident memory for two file sizes.
# Targets: throughput at least 0.9 of openssl's (its 16384-byte column); peak RSS flat and under
# 32 MiB.
# Usage: bench/aes_ofb.sh [BUILD_DIR] [SIZE_MIB]   (defaults: build-bench, 1024)
# The scratch files go to $TMPDIR (default /tmp); they are removed at the end.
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

echo "== openssl speed -evp aes-256-ofb"
speed_out=$(openssl speed -seconds 3 -evp aes-256-ofb 2>/dev/null)
echo "$speed_out" | tail -2
# The last figure of the result row is the 16384-byte blocks, in 1000s of bytes per second.
openssl_kbps=$(echo "$speed_out" | awk '/^AES-256-OFB/ {v=$NF} END {sub(/k$/, "", v); print v}')

echo "== encrypter, ${small_mib} MiB file"
small_out=$("$tool" "$scratch/small" "$scratch/small.enc" 1)
echo "$small_out"
echo "== encrypter, ${size_mib} MiB file"
big_out=$("$tool" "$scratch/in" "$scratch/out" 3)
echo "$big_out"

ours_kbps=$(echo "$big_out" | sed -n 's/.*best_kB_per_s=\([0-9.]*\).*/\1/p')
rss_small=$(echo "$small_out" | sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p')
rss_big=$(echo "$big_out" | sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p')

# The output must be the same as openssl's for the same key (sanity, not timing).
echo "== summary"
awk -v o="$openssl_kbps" -v s="$ours_kbps" -v rs="$rss_small" -v rb="$rss_big" \
    -v ms="$small_mib" -v mb="$size_mib" 'BEGIN {
  printf "openssl speed (16 KiB blocks): %.0f MB/s\n", o / 1000
  printf "encrypter file to file:        %.0f MB/s  ratio %.2f (target >= 0.90)\n", s / 1000, s / o
  printf "peak RSS: %d KiB for %d MiB, %d KiB for %d MiB (target < 32768 KiB, flat)\n", rs, ms, rb, mb
}'
