#!/usr/bin/env bash
# Builds the report tool and what it loads (the library, its modules, the
# reporters, the resources) and runs it on this machine: the plain-text report
# of every data type. With arguments, runs the tool with those arguments
# instead (for example: -xml RGMemoryDataType, or -list).
# Everything but the tool's own output goes to standard error, so that
#   scripts/run.sh -json | python3 -m json.tool
# works.
set -euo pipefail
cd "$(dirname "$0")/.."

{
  scripts/install-deps.sh run
  # A new build folder leaves out the tests and benchmarks, whose libraries
  # only the test set of packages brings; one made by scripts/test.sh keeps them.
  options=()
  if [ ! -f build/CMakeCache.txt ]; then
    options=(-DRG_BUILD_TESTS=OFF -DRG_BUILD_BENCH=OFF)
  fi
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}"
  cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target rigscan-run
} >&2
exec build/bin/rigscan "$@"
