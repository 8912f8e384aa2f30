#!/usr/bin/env bash
# Sets up a fresh machine, builds the debug configuration and runs every test.
#   scripts/test.sh                 the debug suite
#   scripts/test.sh --sanitizers    then the same suites under AddressSanitizer
#                                   with UndefinedBehaviorSanitizer, and under
#                                   ThreadSanitizer (what CI runs; much slower)
set -euo pipefail
cd "$(dirname "$0")/.."
sanitizers=
for arg in "$@"; do
  case $arg in
    --sanitizers) sanitizers=1 ;;
    -h | --help) sed -n '2,6s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "test.sh: unknown option '$arg' (try --help)" >&2; exit 2 ;;
  esac
done
bash scripts/setup.sh test
jobs=${JOBS:-$(nproc)}
cmake --preset debug
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs"
if [ -n "$sanitizers" ]; then
  for preset in asan-ubsan tsan; do
    echo "== tests ($preset)"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
  done
fi
