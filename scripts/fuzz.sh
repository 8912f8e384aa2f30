#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time; fails
# when any target finds a crash, a leak or a hang (the input is kept under
# build/fuzz/artifacts/). The fuzzer's own progress lines go to
# build/fuzz/<target>.log; the summary gives executions and coverage.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
jobs=${JOBS:-$(nproc)}
# Each target with its seed corpus (seeds and the inputs of past crashes).
declare -A corpus=(
  [FormReaderFuzz]=fuzz/corpus/forms
  [PackageFileFuzz]=fuzz/corpus/packages
  [RescompFuzz]=fuzz/corpus/rescomp
  [PictureTextFuzz]=fuzz/corpus/pictures
  [WaveFileFuzz]=fuzz/corpus/waves
  [DesignerTextFuzz]=fuzz/corpus/designer
)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(FormReaderFuzz PackageFileFuzz RescompFuzz PictureTextFuzz WaveFileFuzz DesignerTextFuzz)
for t in "${targets[@]}"; do
  [ -n "${corpus[$t]:-}" ] || { echo "fuzz: unknown target $t (known: ${!corpus[*]})" >&2; exit 2; }
done

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DVN_BUILD_FUZZ=ON -DVN_BUILD_TESTS=OFF -DVN_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -Wno-atomic-alignment -fsized-deallocation" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build/fuzz -j "$jobs" --target "${targets[@]}" >build/fuzz/build.log 2>&1 || {
  tail -n 40 build/fuzz/build.log >&2
  echo "fuzz: building the targets failed" >&2
  exit 1
}

mkdir -p build/fuzz/artifacts
failed=0
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus-$t"
  args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=2048
        -artifact_prefix="build/fuzz/artifacts/$t-")
  [ -f "fuzz/$t.dict" ] && args+=(-dict="fuzz/$t.dict")
  log=build/fuzz/$t.log
  rc=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "./build/fuzz/bin/$t" "${args[@]}" "build/fuzz/corpus-$t" "${corpus[$t]}" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$log" | grep ' cov: ' | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  if [ "$rc" -ne 0 ]; then
    echo "fuzz: $t FAILED (exit $rc) after ${execs:-?} executions; the end of $log:" >&2
    grep -a -v -E '^#[0-9]+' "$log" | tail -n 40 >&2
    # The input itself, so a failure on another machine can be replayed:
    # base64 -d > crash && build/fuzz/bin/$t crash
    unit=$(sed -n "s/.*Test unit written to //p" "$log" | tail -n 1)
    if [ -n "$unit" ] && [ -f "$unit" ] && [ "$(stat -c %s "$unit")" -le 65536 ]; then
      echo "fuzz: the input that failed ($unit), in base64:" >&2
      base64 -w 76 "$unit" >&2
    fi
    failed=1
  else
    echo "fuzz: $t: ${execs:-?} executions in ${seconds} s, coverage ${cov:-?} edges (${ft:-?} features), corpus ${corp:-?} inputs"
  fi
done
exit "$failed"
