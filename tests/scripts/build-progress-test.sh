#!/usr/bin/env bash
# Tests that a build run through vn_build reports its progress, keeps the whole
# log, and on failure exits 1 with the log from the first failed step on.
set -uo pipefail
lib=$1
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A build that works: progress lines every tenth of the way, exit 0.
out=$(bash -c '. "$1"; VN_TOOL=tool VN_LOG="$2/ok/build.log"
  vn_build bash -c "for i in \$(seq 1 10); do echo [\$i/10] step \$i; done"' _ "$lib" "$dir" 2>&1)
[ $? -eq 0 ] || fail "a working build did not exit 0: $out"
grep -q '^tool: building, 100 % (10 of 10 steps)$' <<<"$out" || fail "no progress line: $out"
grep -q 'step 7' "$dir/ok/build.log" || fail "the log lacks the build's output"

# A build that fails: exit 1, the failing step and what follows it are shown,
# what came before is not, and nothing after vn_build runs.
out=$(bash -c '. "$1"; VN_TOOL=tool VN_LOG="$2/bad/build.log"
  vn_build bash -c "echo [1/2] fine; echo early noise; echo FAILED: x.o; echo x.cpp:1: error: oops; exit 3"
  echo after' _ "$lib" "$dir" 2>&1)
[ $? -eq 1 ] || fail "a failed build did not exit 1: $out"
grep -q '^tool: the build failed; from .*/bad/build.log:$' <<<"$out" || fail "no failure line: $out"
grep -q 'x.cpp:1: error: oops' <<<"$out" || fail "the compiler's message is not shown: $out"
! grep -q 'early noise' <<<"$out" || fail "the log before the failed step is shown: $out"
! grep -q '^after$' <<<"$out" || fail "the script went on after the failed build"
echo "build progress: both cases hold"
