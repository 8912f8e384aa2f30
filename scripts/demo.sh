#!/usr/bin/env bash
# Sets up a fresh machine, builds the release configuration and runs the demo:
# a wave file through a generic audio filter (see README, "The demo"). With no
# argument it writes its own input tone; its files land in build/demo/.
# Arguments go to demo_main (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
jobs=${JOBS:-$(nproc)}
cmake --preset demo >/dev/null
cmake --build --preset demo -j "$jobs" --target demo_main >/dev/null
mkdir -p build/demo
exec ./build/demo-release/bin/demo_main --output build/demo/demo-out.wav "$@"
