#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan; the project's libraries built with
# coverage in a tree of their own) and fuzzes them, RC_JOBS targets at a time.
# Usage: fuzz/run.sh [SECONDS [TARGET...]]
#   SECONDS per target (default 60; CI runs a few), TARGET among envfile request_head s3_xml
#   s3_error consul sigv4 paths quote (default: all).
# Exits non-zero when an input crashes a target or breaks one of its invariants; the input is left
# in the build directory as <target>-crash-* (replay it: build-fuzz/fuzz/<target>_fuzz FILE).
# Environment: RC_FUZZ_BUILD_DIR (default build-fuzz), RC_JOBS, RC_FUZZ_CXX (default clang++-16,
#              the Clang of the other clang trees).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(envfile request_head s3_xml s3_error consul sigv4 paths quote)
dir=${RC_FUZZ_BUILD_DIR:-build-fuzz}

start=$SECONDS
generator=()
if [ ! -e "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_CXX_COMPILER="${RC_FUZZ_CXX:-clang++-16}" \
  -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DRC_FUZZ=ON \
  -DRC_SANITIZE=address,undefined -DRC_WERROR=OFF >/dev/null
build=(--target fuzz_targets)
if [ $# -gt 0 ]; then
  build=()
  for t in "${targets[@]}"; do build+=(--target "${t}_fuzz"); done
fi
cmake --build "$dir" -j "${RC_JOBS:-$(nproc)}" "${build[@]}" >"$dir/build.log" 2>&1 ||
  { tail -n 40 "$dir/build.log" >&2; exit 1; }
echo "fuzz: built ${#targets[@]} targets in $((SECONDS - start)) s"

# New inputs go to a scratch directory; the seed corpora in the tree are only read.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1 halt_on_error=1}"
# Targets run side by side, RC_JOBS at a time (each for SECONDS, on a core of its own).
fuzz_one() {  # fuzz_one TARGET: its log in $work/TARGET.log, its exit status in $work/TARGET.status
  local t=$1 status=0
  mkdir -p "$work/$t"
  "$dir/fuzz/${t}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -dict="fuzz/$t.dict" -artifact_prefix="$dir/$t-" -print_final_stats=1 \
    "$work/$t" "fuzz/corpus/$t" >"$work/$t.log" 2>&1 || status=$?
  echo "$status" >"$work/$t.status"
}
jobs=${RC_JOBS:-$(nproc)}
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait
failed=()
for t in "${targets[@]}"; do
  status=$(cat "$work/$t.status")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
  cover=$(grep -o 'cov: [0-9]*' "$work/$t.log" | tail -n 1 || true)
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $t FAILED after ${runs:-?} runs:" >&2
    grep -E 'invariant failed|ERROR: |SUMMARY|Test unit written|runtime error' "$work/$t.log" | head -n 20 >&2 || true
    failed+=("$t")
  else
    echo "fuzz: $t ok, ${runs:-?} runs in ${seconds} s, ${cover:-cov: ?}"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $dir/)" >&2
  exit 1
fi
