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

# Shows the build's progress on stderr: one line redrawn in place on a
# terminal, a line every tenth of the way otherwise.
progress() {
  local line last=0 steps=0 width=80
  if [ -t 2 ]; then width=$(tput cols 2>/dev/null || echo 80); fi
  while IFS= read -r line; do
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    local done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    if (( total != steps )); then steps=$total last=0; fi  # CMake re-ran: a new count
    if [ -t 2 ]; then
      printf '\r\033[K%s' "${line:0:$((width - 1))}" >&2
    elif (( done * 10 / total > last )); then
      last=$(( done * 10 / total ))
      echo "demo: building, $(( done * 100 / total )) % ($done of $total steps)" >&2
    fi
  done
  if [ -t 2 ]; then printf '\r\033[K' >&2; fi
}

# The part of the log that says what failed: from the first failed step (or
# CMake error) on, else its end.
show_failure() {
  echo "demo: the build failed; from $log:" >&2
  if grep -q -E '^FAILED:|CMake Error' "$log"; then
    awk '/^FAILED:|CMake Error/ { found = 1 } found' "$log" | head -n 60 >&2
  else
    tail -n 40 "$log" >&2
  fi
  exit 1
}

echo "demo: building demo_main (release build, $jobs jobs; log: $log)" >&2
if ! (cd "$root" && cmake --preset demo && cmake --build --preset demo -j "$jobs" --target demo_main) \
    2>&1 | tee "$log" | progress; then
  show_failure
fi

# demo_main runs in the caller's folder, so relative paths keep their meaning;
# the default output (and the generated input beside it) go to build/demo/,
# named relative to the caller's folder when that lies inside the tree.
out="$root/build/demo/demo-out.wav"
case "$PWD/" in "$root/"*) out=$(realpath -m --relative-to=. "$out") ;; esac
exec "$root/build/demo-release/bin/demo_main" --output "$out" "$@"
