#!/usr/bin/env bash
# Sets up a fresh machine, builds the release configuration and runs the demo:
# a wave file through a generic audio filter (see README, "The demo"). With no
# argument it writes its own input tone; its files land in build/demo/.
# Arguments go to demo_main (try --help); relative paths in them mean the
# folder this script was started from.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" demo
jobs=${JOBS:-$(nproc)}
log="$root/build/demo-build.log"
mkdir -p "$root/build/demo"

. "$root/scripts/lib/build-progress.sh"
VN_TOOL=demo VN_LOG=$log
echo "demo: building demo_main (release build, $jobs jobs; log: $log)" >&2
vn_build bash -c 'cd "$1" && cmake --preset demo && cmake --build --preset demo -j "$2" --target demo_main' _ "$root" "$jobs"

# demo_main runs in the caller's folder, so relative paths keep their meaning;
# the default output (and the generated input beside it) go to build/demo/,
# named relative to the caller's folder when that lies inside the tree.
out="$root/build/demo/demo-out.wav"
case "$PWD/" in "$root/"*) out=$(realpath -m --relative-to=. "$out") ;; esac
exec "$root/build/demo-release/bin/demo_main" --output "$out" "$@"
