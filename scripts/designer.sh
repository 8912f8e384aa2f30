#!/usr/bin/env bash
# Sets up a fresh machine, builds the release configuration's visual designer
# and the two packages, and opens the designer with both on their palette
# pages (see README, "The visual designer"). Arguments go to vcldesigner-qt
# (try --help; --form FILE opens a form). The build shows its progress and, when
# it fails, the failing part of its log (build/designer-build.log).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
jobs=${JOBS:-$(nproc)}
. "$root/scripts/lib/build-progress.sh"
VN_TOOL=designer VN_LOG="$root/build/designer-build.log"
echo "designer: building vcldesigner-qt (release build, $jobs jobs; log: $VN_LOG)" >&2
vn_build bash -c 'cd "$1" && cmake --preset release && cmake --build --preset release -j "$2" --target vcldesigner-qt vcldesigner VantorGenericBasicPkg MerovinGenericBasicPkg' _ "$root" "$jobs"
exec "$root/build/release/bin/vcldesigner-qt" VantorGenericBasicPkg MerovinGenericBasicPkg "$@"
