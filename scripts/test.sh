#!/usr/bin/env bash
# Sets up a fresh machine, builds the debug configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
jobs=${JOBS:-$(nproc)}
cmake --preset debug
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs"
