#!/bin/sh
# Builds the release configuration and prints the performance tables: every
# figure as a ratio to its reference measured in the same run, then every
# main-thread hand-off with its CPU time per buffer. Threads are pinned to the
# CPUs the process may use, so choose quiet ones on a shared machine, for
# example: taskset -c 4-9 ./scripts/bench.sh
# Arguments go to the table program: --quick for a short run, --work=US for
# the hand-off producer's work per buffer (1.5 us unless given).
# JOBS sets the build's parallelism (all CPUs unless given).
set -e
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"${JOBS:-$(nproc)}" --target PerfTable
exec build/release/bin/PerfTable "$@"
