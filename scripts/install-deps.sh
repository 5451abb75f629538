#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# As root it runs apt-get for what is missing; otherwise it prints the command.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries
  libexpat1-dev libicu-dev zlib1g-dev
  # text measurement: Pango on fontconfig, and the system font it measures with
  libpango1.0-dev fonts-dejavu-core
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # benchmarks: peak resident set of whole processes
  time
  # peers that the tests compare against
  python3 libplist-utils
  # the RTF reader that the RTF export is checked against (headless)
  libreoffice-writer-nogui
  # fuzz targets (libFuzzer and the sanitizer runtimes)
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
