#!/usr/bin/env bash
# Configures build/ and builds the named targets, everything on standard
# error. A new build folder leaves out the tests and benchmarks, whose
# libraries only the test set of packages brings; one made by scripts/test.sh
# keeps them. Used by scripts/run.sh and scripts/collector.sh.
#   scripts/build-target.sh TARGET...
set -euo pipefail
cd "$(dirname "$0")/.."

{
  scripts/install-deps.sh run
  options=()
  if [ ! -f build/CMakeCache.txt ]; then
    options=(-DRG_BUILD_TESTS=OFF -DRG_BUILD_BENCH=OFF)
  fi
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}"
  for target in "$@"; do
    cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "$target"
  done
} >&2
