#!/usr/bin/env bash
# Installs the packages from a build of the main tree into a temporary prefix,
# then configures, builds and runs examples/outside against that prefix alone.
#   scripts/install-check.sh [build-dir]     (default build/debug)
# A build dir named after a preset (build/debug, build/release, ...) is
# configured with that preset; any other is configured as a plain Debug build.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/debug}
jobs=${JOBS:-$(nproc)}
preset=$(basename "$dir")

if [ "$dir" = "build/$preset" ] && grep -q "\"name\": \"$preset\"" CMakePresets.json; then
  cmake --preset "$preset" >/dev/null
else
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$dir" -j "$jobs" >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$dir" --prefix "$tmp/prefix" >/dev/null
echo "install-check: installed into $tmp/prefix"

# Only the prefix: the outside project must not see the source or build tree.
cmake -S examples/outside -B "$tmp/build" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$tmp/build" -j "$jobs" >/dev/null
"$tmp/build/outside"
echo "install-check: OK"
