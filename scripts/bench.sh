#!/usr/bin/env bash
# Builds the benchmarks (build-bench/) and runs them beside the peers
# (plistutil, python3 plistlib) on the same generated documents, and this
# machine's report beside lshw and inxi, and the report tool's outputs of
# report documents of 1, 10 and 50 MiB, the uploads that the collector
# stores per second with SQLite and with PostgreSQL, and rigscan-fleet's find
# over 10,000 stored reports on both.
#   scripts/bench.sh [--sizes 1,10,50] [--repeat N] [--skip-peers] [--baseline OTHER/bin] [-- BENCHMARK_ARGS...]
# (--baseline: another build's rgplist runs in the property-list rounds too)
set -euo pipefail
cd "$(dirname "$0")/.."

compare_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes|--repeat|--baseline) compare_args+=("$1" "$2"); shift 2 ;;
    --skip-peers) compare_args+=("$1"); shift ;;
    --) shift; break ;;
    *) echo "usage: scripts/bench.sh [--sizes 1,10,50] [--repeat N] [--skip-peers] [--baseline OTHER/bin] [-- BENCHMARK_ARGS...]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRG_BUILD_TESTS=OFF -DRG_BUILD_BENCH=ON
cmake --build build-bench -j "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/machine.py --bin build-bench/bin --alternatives
python3 bench/startup.py --bin build-bench/bin
python3 bench/reporter_cost.py --bin build-bench/bin
python3 bench/compare.py --bin build-bench/bin --work "$work" --build-type RelWithDebInfo "${compare_args[@]}" -- "$@"
python3 bench/render.py --bin build-bench/bin --work "$work"
build-bench/bin/rg-collector-bench
build-bench/bin/rg-fleet-find-bench
