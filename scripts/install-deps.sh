#!/usr/bin/env bash
# Installs the Debian packages that the project needs.
#   scripts/install-deps.sh run    what building the tool and running it need
#   scripts/install-deps.sh test   that, and what the tests, benchmarks, fuzz
#                                  targets and packaging need (the default)
# As root it runs apt-get for what is missing; otherwise it prints the command.
set -euo pipefail

run_packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # the manual pages, turned into roff at build time
  scdoc
  # libraries
  libexpat1-dev libicu-dev zlib1g-dev
  # compressed kernel modules (xz, zstd), loaded where the machine has them; the rpm database's
  # SQLite header is the fleet store's below
  liblzma-dev libzstd-dev
  # the report upload: HTTP with TLS, and the certificates that https checks against
  libcurl4-openssl-dev ca-certificates
  # the fleet collector's HTTP service (the build configures it with the rest)
  libmicrohttpd-dev
  # reading the machine: netlink, block devices and mounts, SMART, udev
  libnl-3-dev libnl-route-3-dev libnl-genl-3-dev libblkid-dev libmount-dev libatasmart-dev libudev-dev
  # the services reporter asks systemd over D-Bus (sd-bus)
  libsystemd-dev
  # name databases of PCI and USB devices
  hwdata
  # text measurement: Pango on fontconfig, and the system font it measures with
  libpango1.0-dev fonts-dejavu-core
  # printing: pages drawn with Cairo (PDF), printers through CUPS
  libcairo2-dev libcups2-dev
  # the icon theme that model icons come from
  adwaita-icon-theme
  # the fleet store: SQLite (one file) and PostgreSQL's client library
  libsqlite3-dev libpq-dev
)

test_packages=(
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # benchmarks: peak resident set of whole processes
  time
  # peers that the tests compare against
  python3 libplist-utils
  # the JSON Schema validator that the -json schema and outputs are checked with
  python3-jsonschema
  # the certificate of the TLS peer of the upload tests
  openssl
  # the PostgreSQL server that the fleet store's tests start (initdb, pg_ctl)
  postgresql
  # the RTF reader that the RTF export is checked against (headless)
  libreoffice-writer-nogui
  # the PDF reader that printed pages are checked against (text and images)
  poppler-utils
  # tools that the reporters are compared with, fixtures they replay, and
  # the peers of the report-speed benchmark
  pciutils usbutils iproute2 util-linux dmidecode edid-decode umockdev xz-utils lshw inxi hwinfo hyperfine
  # compressed and rpm-built fixtures: module files compressed as a kernel does, an rpm database
  zstd rpm
  # disk images that the storage tests partition and format without root
  fdisk e2fsprogs dosfstools
  # fuzz targets (libFuzzer and the sanitizer runtimes)
  clang libclang-rt-14-dev
  # the manual pages as a reader sees them
  man-db
  # the Debian package: cpack finds the programs with file, dependencies come from dpkg-shlibdeps
  file dpkg-dev
)

case "${1:-test}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: scripts/install-deps.sh [run | test]" >&2; exit 2 ;;
esac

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
