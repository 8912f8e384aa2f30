#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${JOBS:-$(nproc)}
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DVN_BUILD_FUZZ=ON -DVN_BUILD_TESTS=OFF -DVN_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -Wno-atomic-alignment" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build/fuzz -j "$jobs" --target FormReaderFuzz
mkdir -p build/fuzz/corpus-forms
ASAN_OPTIONS=detect_leaks=1 ./build/fuzz/bin/FormReaderFuzz -max_total_time="$seconds" \
  -print_final_stats=1 -dict=fuzz/FormReaderFuzz.dict build/fuzz/corpus-forms fuzz/corpus/forms
