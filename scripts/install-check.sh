#!/usr/bin/env bash
# Installs the packages from a build of the main tree into a temporary prefix,
# then checks what a user of that prefix alone gets, with the build's compiler:
#  - every installed header compiles on its own, with and without
#    VN_NO_USING_NAMESPACE, warnings as errors;
#  - examples/outside builds with CMake (find_package) and with pkg-config,
#    and runs;
#  - the installed vcldesigner and pkginspect find and read the packages;
#  - examples/own_package (a package of one's own, made with the installed
#    rescomp, bmptool and generic_components_add_package) builds and is
#    installed; its application loads it with LoadPackage, and vcldesigner
#    (palette, describe, form-run) and vcldesigner-qt load it and run the
#    handlers of its root form class on its form.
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
targets="rtl vcl KavrinPkg VantorBasicPkg MerovinBasicPkg VantorGenericBasicPkg MerovinGenericBasicPkg
  vcldesigner pkginspect rescomp bmptool"
for t in vcldesigner-qt manpages; do
  grep -q "^build $t:" "$dir/build.ninja" 2>/dev/null && targets="$targets $t"
done
log=$(mktemp)
# shellcheck disable=SC2086
if ! cmake --build "$dir" -j "$jobs" --target $targets >"$log" 2>&1; then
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

# The documentation, and a manual page for each installed program.
docs=$prefix/share/doc/GenericComponents
for f in README.md design-notes.md forms.md designer.png pictures/chain.png; do
  [ -s "$docs/$f" ] || fail "$docs/$f is not installed"
done
if grep -q '](doc/' "$docs/README.md"; then fail "the installed README links into a doc/ folder it does not have"; fi
for p in "$prefix"/bin/*; do
  page=$prefix/share/man/man1/$(basename "$p").1
  [ -s "$page" ] && head -n 1 "$page" | grep -q '^\.TH ' || fail "$page (the manual page of $(basename "$p")) is not installed"
  if command -v groff >/dev/null && groff -man -Tutf8 -ww -z "$page" 2>&1 | grep .; then
    fail "$page has formatting errors"
  fi
done
grep -q '^\.SS form\\-run' "$prefix/share/man/man1/vcldesigner.1" ||
  fail "vcldesigner's manual page does not describe its subcommands"
echo "install-check: the documentation and $(ls "$prefix/share/man/man1" | wc -l) manual pages are installed"

# What an installed header shows is what its users use: no name of a Detail
# namespace and no thread_local variable (every includer would link to it).
# Each finding is named "folder/file.h:line: text". Takes the folders of the
# include tree to check.
check_public_surface() {
  local found
  found=$(cd "$prefix/include/GenericComponents" &&
    grep -rnHE --include='*.h' \
      '[Dd]etail::|namespace[[:space:]]+([[:alnum:]_]+::)*[[:alnum:]_]*[Dd]etail\b|\bthread_local\b' "$@" || true)
  if [ -n "$found" ]; then
    printf '%s\n' "$found" >&2
    fail "installed headers above show a Detail name or a thread_local variable"
  fi
  echo "install-check: the headers in $* show no Detail name and no thread_local variable"
}
check_public_surface rtl vcl merovin signal audio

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

# As C++17 each header stops at once with the one message that says C++20 is
# needed: the first error is that message, and what follows is only the stop.
export CXX17_CHECK="$cxx -std=c++17 -fsyntax-only -I$prefix/include/GenericComponents"
# shellcheck disable=SC2016
xargs -P "$jobs" -I{} sh -c '
  errors=$(echo "#include \"{}\"" | $CXX17_CHECK -x c++ - 2>&1 | grep "error:")
  first=$(printf "%s\n" "$errors" | head -n 1)
  case "$first" in *"GenericComponents needs C++20"*) ;; *) echo "FAILED: {}: $first"; exit 0 ;; esac
  [ "$(printf "%s\n" "$errors" | grep -c "needs C++20")" = 1 ] && [ "$(printf "%s\n" "$errors" | wc -l)" = 2 ] ||
    echo "FAILED: {}: more than the C++20 message: $errors"' <"$tmp/headers" >"$tmp/log" 2>&1
if grep -q '^FAILED' "$tmp/log"; then
  fail "an installed header compiled as C++17 does not stop with the C++20 message alone"
fi
rm -f "$tmp/log"
echo "install-check: as C++17 every header stops with the one C++20 message"

# The project the README's "Using the installed packages" shows, exactly as written there.
readme_block() {  # the first ```$1 block of that section
  awk -v lang="$1" '
    /^## / { inside = ($0 == "## Using the installed packages") }
    inside && !done && $0 == "```" lang { copying = 1; next }
    copying && $0 == "```" { copying = 0; done = 1 }
    copying { print }' README.md
}
mkdir -p "$tmp/readme"
readme_block cmake >"$tmp/readme/CMakeLists.txt"
readme_block cpp >"$tmp/readme/app.cpp"
[ -s "$tmp/readme/CMakeLists.txt" ] && [ -s "$tmp/readme/app.cpp" ] ||
  fail "README.md's \"Using the installed packages\" has no cmake and cpp block"
cmake -S "$tmp/readme" -B "$tmp/readme/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$tmp/log" 2>&1 &&
  cmake --build "$tmp/readme/build" -j "$jobs" >>"$tmp/log" 2>&1 ||
  fail "the README's CMake project does not build against the installed tree"
"$tmp/readme/build/app" >"$tmp/log" 2>&1 || fail "the README's CMake project does not run"
echo "install-check: the README's CMake project builds and runs: $(cat "$tmp/log")"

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

# A package of one's own, built and installed with the installed tools alone.
own=$tmp/own
cmake -S examples/own_package -B "$own/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug -DOWN_WERROR=ON >"$tmp/log" 2>&1 &&
  cmake --build "$own/build" -j "$jobs" >>"$tmp/log" 2>&1 &&
  cmake --install "$own/build" --prefix "$own/prefix" >>"$tmp/log" 2>&1 ||
  fail "examples/own_package does not build and install against the installed tree"
pkg=$own/prefix/lib/libOwnPkg.so
"$own/prefix/bin/own_app" "$pkg" examples/own_package/own.form >"$tmp/log" 2>&1 ||
  fail "examples/own_package: own_app does not load the installed OwnPkg and run own.form"
"$prefix/bin/pkginspect" "$pkg" >"$tmp/log" 2>&1 && grep -q 'matches the file' "$tmp/log" ||
  fail "the installed OwnPkg's digest does not match the file (not stamped after the install?)"
D() { "$prefix/bin/vcldesigner" "$1" VantorGenericBasicPkg "$pkg" "${@:2}" >"$tmp/log" 2>&1; }
D palette --no-draw && grep -q 'TOwnClipper  (bitmap 24x24' "$tmp/log" ||
  fail "vcldesigner palette does not show OwnPkg's TOwnClipper with its bitmap"
D describe --class TOwnForm && grep -q 'ApplyGain' "$tmp/log" ||
  fail "vcldesigner describe does not show TOwnForm's handlers"
# Sample 1 of the sine, 0.0575641, halved by TOwnForm's ApplyGain.
D form-run --form examples/own_package/own.form && grep -q 'Sink: 4 buffers, 1 stop; first buffer: 0 0.028782 ' "$tmp/log" ||
  fail "vcldesigner form-run does not run own.form with OwnPkg's handlers"
if [ -x "$prefix/bin/vcldesigner-qt" ]; then
  "$prefix/bin/vcldesigner-qt" -platform offscreen VantorGenericBasicPkg "$pkg" --form examples/own_package/own.form \
    --run --screenshot "$own/designer.png" >"$tmp/log" 2>&1 &&
    grep -q 'Sink: 4 buffers, 1 stop; first buffer: 0 0.028782 ' "$tmp/log" ||
    fail "vcldesigner-qt does not run own.form with OwnPkg's handlers"
fi
echo "install-check: examples/own_package builds, installs, and runs in own_app, vcldesigner$([ -x "$prefix/bin/vcldesigner-qt" ] && echo " and vcldesigner-qt")"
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
