#!/usr/bin/env bash
# Builds the fleet collector and runs it until Ctrl-C: it listens on
# 127.0.0.1:8080 and keeps the reports that machines upload in the SQLite
# file under the XDG state folder. Arguments go to rigscan-collector (for
# example: --listen 0.0.0.0:8080, --database postgresql://..., --help).
# Then, in another terminal, this machine's report goes to it with
#   scripts/run.sh -upload http://127.0.0.1:8080/upload
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build-target.sh rigscan-collector
exec build/bin/rigscan-collector "$@"
