#!/bin/sh
# Builds the release configuration and prints the performance table: every
# figure as a ratio to its reference measured in the same run. Threads are
# pinned to the CPUs the process may use, so choose quiet ones on a shared
# machine, for example: taskset -c 4-9 ./scripts/bench.sh
# Arguments go to the table program (--quick for a short run).
set -e
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"${JOBS:-$(nproc)}" --target PerfTable
exec build/release/bin/PerfTable "$@"
