# Build progress and failure reports for the fresh-machine scripts. Source it,
# set VN_TOOL (the name the messages start with) and VN_LOG (the build log),
# then run: vn_build CMD... (the build's output goes to the log, its progress
# to stderr; on failure the failing part of the log is shown and it exits 1).

# Shows the build's progress on stderr: one line redrawn in place on a
# terminal, a line every tenth of the way otherwise.
vn_progress() {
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
      echo "$VN_TOOL: building, $(( done * 100 / total )) % ($done of $total steps)" >&2
    fi
  done
  if [ -t 2 ]; then printf '\r\033[K' >&2; fi
}

# The part of the log that says what failed: from the first failed step (or
# CMake error) on, else its end.
vn_show_failure() {
  echo "$VN_TOOL: the build failed; from $VN_LOG:" >&2
  if grep -q -E '^FAILED:|CMake Error' "$VN_LOG"; then
    awk '/^FAILED:|CMake Error/ { found = 1 } found' "$VN_LOG" | head -n 60 >&2
  else
    tail -n 40 "$VN_LOG" >&2
  fi
  exit 1
}

vn_build() {
  mkdir -p "$(dirname "$VN_LOG")"
  # pipefail here too: the build's status, not the progress filter's, decides.
  if ! (set -o pipefail; ("$@") 2>&1 | tee "$VN_LOG" | vn_progress); then
    vn_show_failure
  fi
}
