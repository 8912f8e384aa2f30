#!/usr/bin/env bash
# Sets up a fresh machine, builds the release configuration and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${JOBS:-$(nproc)}
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target mainloop_demo >/dev/null
exec ./build/release/bin/mainloop_demo "$@"
