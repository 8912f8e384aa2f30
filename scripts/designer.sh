#!/usr/bin/env bash
# Sets up a fresh machine, builds the release configuration's visual designer
# and the two packages, and opens the designer with both on their palette
# pages (see README, "The visual designer"). Arguments go to vcldesigner-qt
# (try --help; --form FILE opens a form).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${JOBS:-$(nproc)}
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target vcldesigner-qt vcldesigner VantorGenericBasicPkg MerovinGenericBasicPkg >/dev/null
exec ./build/release/bin/vcldesigner-qt VantorGenericBasicPkg MerovinGenericBasicPkg "$@"
