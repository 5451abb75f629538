#!/usr/bin/env bash
# Builds the project and runs the report tool on this machine: the list of
# data types, then the XML report of all of them. With arguments, runs the
# tool with those arguments instead (for example: -xml RGMemoryDataType).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
if [ "$#" -gt 0 ]; then
  exec build/bin/rigscan "$@"
fi
build/bin/rigscan -list
exec build/bin/rigscan -xml
