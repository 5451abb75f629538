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

scripts/build-target.sh rigscan-run
exec build/bin/rigscan "$@"
