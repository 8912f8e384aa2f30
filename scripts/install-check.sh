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
# Only what gets installed: the platform libraries and the two packages.
log=$(mktemp)
if ! cmake --build "$dir" -j "$jobs" --target rtl vcl KavrinPkg VantorBasicPkg MerovinBasicPkg \
    VantorGenericBasicPkg MerovinGenericBasicPkg >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "install-check: building the libraries in $dir failed" >&2
  exit 1
fi
rm -f "$log"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$dir" --prefix "$tmp/prefix" >/dev/null
echo "install-check: installed into $tmp/prefix"

# Only the prefix: the outside project must not see the source or build tree.
cmake -S examples/outside -B "$tmp/build" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" \
  -DCMAKE_BUILD_TYPE=Debug >"$tmp/outside.log" 2>&1 &&
  cmake --build "$tmp/build" -j "$jobs" >>"$tmp/outside.log" 2>&1 || {
  cat "$tmp/outside.log" >&2
  echo "install-check: examples/outside does not build against the installed tree" >&2
  exit 1
}
"$tmp/build/outside"
echo "install-check: OK"
