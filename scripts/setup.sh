#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build the project.
#   scripts/setup.sh demo   the libraries, packages, tools and examples (scripts/demo.sh)
#   scripts/setup.sh [test] also the tests, benchmarks, clang and the loop examples' toolkits
# As root it installs with apt-get; otherwise it prints the exact command and stops.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config binutils
  libsndfile1-dev libpng-dev libcli11-dev
  libgraphviz-dev libcairo2-dev libglib2.0-dev fonts-dejavu-core libfftw3-dev
  libssl-dev libjack-jackd2-dev
)
case "${1:-test}" in
  demo) ;;
  test) PACKAGES+=(
          googletest libgtest-dev libgmock-dev libbenchmark-dev
          clang libclang-rt-14-dev
          qtbase5-dev libasio-dev
          jackd2
        ) ;;
  *) echo "usage: scripts/setup.sh [demo|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
else
  echo "setup: these Debian packages are missing: ${missing[*]}" >&2
  echo "setup: install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
