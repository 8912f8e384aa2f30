#!/usr/bin/env bash
# Installs the packages from a build of the main tree into a temporary prefix,
# then checks what a user of that prefix alone gets, with the build's compiler:
#  - every installed header compiles on its own, with and without
#    VN_NO_USING_NAMESPACE, warnings as errors;
#  - examples/outside builds with CMake (find_package) and with pkg-config,
#    and runs;
#  - the installed vcldesigner and pkginspect find and read the packages.
#   scripts/install-check.sh [build-dir]     (default build/debug)
# A build dir named after a preset (build/debug, build/clang-debug, ...) is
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
# Only what gets installed: the platform libraries, the two packages, the tools.
log=$(mktemp)
if ! cmake --build "$dir" -j "$jobs" --target rtl vcl KavrinPkg VantorBasicPkg MerovinBasicPkg \
    VantorGenericBasicPkg MerovinGenericBasicPkg vcldesigner pkginspect >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "install-check: building the libraries in $dir failed" >&2
  exit 1
fi
rm -f "$log"
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$dir" --prefix "$prefix" >/dev/null
echo "install-check: installed into $prefix ($cxx)"

fail() {
  [ -f "$tmp/log" ] && tail -n 40 "$tmp/log" >&2
  echo "install-check: $*" >&2
  exit 1
}

# Each header alone, as an application includes it.
export CXX_CHECK="$cxx -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I$prefix/include/GenericComponents"
(cd "$prefix/include/GenericComponents" && find . -name '*.h' | sed 's|^\./||' | sort) >"$tmp/headers"
for define in "" "-DVN_NO_USING_NAMESPACE"; do
  # shellcheck disable=SC2016
  xargs -P "$jobs" -I{} sh -c 'echo "#include \"{}\"" | $CXX_CHECK '"$define"' -x c++ - || echo "FAILED: {}"' \
    <"$tmp/headers" >"$tmp/log" 2>&1
  if grep -q '^FAILED' "$tmp/log"; then
    fail "an installed header does not compile on its own (${define:-default})"
  fi
done
rm -f "$tmp/log"
echo "install-check: $(wc -l <"$tmp/headers") headers compile on their own, with and without VN_NO_USING_NAMESPACE"

# Only the prefix: the outside project must not see the source or build tree.
cmake -S examples/outside -B "$tmp/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug -DOUTSIDE_WERROR=ON >"$tmp/log" 2>&1 &&
  cmake --build "$tmp/build" -j "$jobs" >>"$tmp/log" 2>&1 ||
  fail "examples/outside does not build against the installed tree"
"$tmp/build/outside"

PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name GenericComponents.pc)")
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
$cxx -std=c++20 -Wall -Wextra -Werror examples/outside/main.cpp examples/outside/qualified.cpp \
  $(pkg-config --cflags --libs GenericComponents) -o "$tmp/outside-pc" >"$tmp/log" 2>&1 ||
  fail "examples/outside does not build with pkg-config --cflags --libs GenericComponents"
LD_LIBRARY_PATH=$(pkg-config --variable=libdir GenericComponents) "$tmp/outside-pc" >/dev/null ||
  fail "examples/outside built with pkg-config does not run"
echo "install-check: examples/outside also builds and runs with pkg-config"

"$prefix/bin/pkginspect" "$prefix/lib/libVantorGenericBasicPkg.so" >"$tmp/log" 2>&1 ||
  fail "the installed pkginspect cannot read the installed package"
"$prefix/bin/vcldesigner" palette --no-draw MerovinGenericBasicPkg >"$tmp/log" 2>&1 &&
  grep -q "TMVGenericFilter" "$tmp/log" || fail "the installed vcldesigner does not show the installed palette"
echo "install-check: the installed vcldesigner and pkginspect find the packages"

# The code form-code writes for the designed-form example compiles against the
# prefix alone (pkg-config) and runs the form's chain.
mkdir -p "$tmp/code"
cp examples/designed_form/gain.form "$tmp/code/"
"$prefix/bin/vcldesigner" form-code MerovinGenericBasicPkg --form "$tmp/code/gain.form" \
  --methods examples/designed_form/GainForm.methods --output-dir "$tmp/code" >"$tmp/log" 2>&1 ||
  fail "the installed vcldesigner cannot write the code for gain.form"
# shellcheck disable=SC2046
$cxx -std=c++20 -Wall -Wextra -Werror "$tmp/code/GainForm.cpp" $(pkg-config --cflags --libs GenericComponents) \
  -Wl,-rpath,"$(pkg-config --variable=libdir GenericComponents)" -o "$tmp/code/gain-app" >"$tmp/log" 2>&1 ||
  fail "the code form-code writes does not compile against the installed tree"
"$prefix/bin/vcldesigner" launch "TVNSineGenerator BufferCount=2 ! TVNCollectingSink" \
  --save-form "$tmp/code/tone.form" >"$tmp/log" 2>&1 || fail "the installed vcldesigner launch does not run"
# A tenth of a second of stereo silence, 16-bit at 44100 Hz: the form's input.wav.
{
  printf 'RIFF\x0c\x45\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00\x44\xac\x00\x00\x10\xb1\x02\x00'
  printf '\x04\x00\x10\x00data\xe8\x44\x00\x00'
  head -c 17640 /dev/zero
} >"$tmp/code/input.wav"
(cd "$tmp/code" && ./gain-app gain.form >"$tmp/log" 2>&1) || fail "the program made from gain.form does not run"
echo "install-check: the code form-code writes for gain.form builds against the prefix and runs"
echo "install-check: OK"
