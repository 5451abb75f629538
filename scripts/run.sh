#!/usr/bin/env bash
# Builds the project and runs the report tool on this machine.
# Arguments are passed to the tool.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
exec build/bin/rgsupport-info "$@"
