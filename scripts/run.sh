#!/usr/bin/env bash
# Builds the project and runs the report tool on this machine: the
# plain-text report of every data type. With arguments, runs the tool with
# those arguments instead (for example: -xml RGMemoryDataType, or -list).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
exec build/bin/rigscan "$@"
