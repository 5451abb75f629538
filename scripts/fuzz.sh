#!/usr/bin/env bash
# Builds the fuzz targets with clang (build-fuzz/) and runs each one with a
# fixed seed, seeded from the property-list, EDID and SMBIOS corpora, the
# module and rpm fixtures, and forms made here for the collector's upload
# reader. Exits non-zero when any target finds a crash; the
# reproducers stay in build-fuzz/artifacts/.
#   scripts/fuzz.sh                 a fixed number of runs per target, about a minute each (CI)
#   scripts/fuzz.sh --runs N        N runs for every target
#   scripts/fuzz.sh --time SECONDS  run each target for SECONDS instead
set -euo pipefail
cd "$(dirname "$0")/.."

# About a minute each on one core of a small machine; the readers differ in speed.
declare -A runs=([xml]=150000 [binary]=1500000 [text]=1200000 [edid]=3000000 [smbios]=250000 [packages]=6000000 [upload]=2500000)
seconds=
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=([xml]=$2 [binary]=$2 [text]=$2 [edid]=$2 [smbios]=$2 [packages]=$2 [upload]=$2); shift 2 ;;
    --time) seconds=$2; shift 2 ;;
    *) echo "usage: scripts/fuzz.sh [--runs N] [--time SECONDS]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRG_BUILD_FUZZ=ON -DRG_BUILD_TESTS=OFF -DRG_BUILD_BENCH=OFF
targets=(xml binary text edid smbios packages upload)
# The executable of a target: the property-list readers share a prefix.
binary_of() { case "$1" in edid|smbios|packages|upload) echo "fuzz_$1" ;; *) echo "fuzz_plist_$1" ;; esac; }
cmake --build build-fuzz -j "$(nproc)" --target fuzz_plist_xml fuzz_plist_binary fuzz_plist_text fuzz_edid fuzz_smbios fuzz_packages fuzz_upload

corpus=${RG_CORPORA_DIR:-../shared/corpora}/plist
if [ ! -d "$corpus" ]; then
  echo "fuzz.sh: no seed corpus at $corpus" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Seeds per target, by content first (a binary property list wherever it
# hides), then by name; copies, because the corpus is read-only.
for t in "${targets[@]}"; do mkdir -p "$work/seeds/$t" "$work/corpus/$t"; done
n=0
while IFS= read -r -d '' f; do
  magic=$(head -c 8 "$f" | tr -d '\0')
  case "$f" in
    *.json|*.tsv|*.md|*.py) continue ;;
  esac
  if [ "$magic" = bplist00 ]; then
    t=binary
  else
    case "$f" in
      *.bplist) t=binary ;;
      *.plist|*.xml) t=xml ;;
      *.strings|*.txt|*.oldstyle) t=text ;;
      *)
        # No telling name: markup goes to the XML reader, the rest to the text reader.
        if head -c 256 "$f" | tr -d ' \t\r\n' | head -c 1 | grep -q '<'; then t=xml; else t=text; fi ;;
    esac
  fi
  n=$((n + 1))
  cp "$f" "$work/seeds/$t/$n-$(basename "$f")"
done < <(find "$corpus" -type f -print0 | sort -z)
for f in "$corpus"/../edid/*/*.bin; do
  if [ -f "$f" ]; then cp "$f" "$work/seeds/edid/"; fi
done
# The SMBIOS reader: dump files and bare tables (names repeat across folders).
for f in "$corpus"/../smbios/*/*.bin "$corpus"/../smbios/*/*.dmi; do
  if [ -f "$f" ]; then cp "$f" "$work/seeds/smbios/$(basename "$(dirname "$f")")-$(basename "$f")"; fi
done
# The upload reader: forms with the boundary "b" as the library sends them,
# the document plain and zlib-compressed, and a few broken ones.
python3 - "$work/seeds/upload" <<'PYTHON'
import sys, zlib
folder = sys.argv[1]
document = (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<array><dict>'
            b'<key>_dataType</key><string>RGHardwareDataType</string><key>_items</key><array><dict>'
            b'<key>_name</key><string>hardware_overview</string></dict></array></dict></array>\n</plist>\n')
def form(serial, profile, tail=b'--b--\r\n'):
    return (b'--b\r\nContent-Disposition: form-data; name="serial_number"\r\n\r\n' + serial +
            b'\r\n--b\r\nContent-Disposition: form-data; name="profile"; filename="profile.rgx"\r\n'
            b'Content-Type: application/octet-stream\r\n\r\n' + profile + b'\r\n' + tail)
seeds = {
    'plain': form(b'SN1', document),
    'compressed': form(b'SN1', zlib.compress(document)),
    'truncated': form(b'SN1', zlib.compress(document)[:40]),
    'no-end': form(b'SN1', document, b''),
    'empty-serial': form(b'', document),
}
for name, body in seeds.items():
    with open(f'{folder}/{name}.form', 'wb') as out:
        out.write(body)
PYTHON

# Module signatures and rpm headers: the signed module fixtures' ends, and the headers of the rpm fixture.
while IFS= read -r -d '' f; do
  tail -c 4096 "$f" > "$work/seeds/packages/$(basename "$f")"
done < <(find tests/fixtures/sysroot/modules -name '*.ko' -type f -print0)
if command -v sqlite3 >/dev/null; then
  for row in $(sqlite3 tests/fixtures/sysroot/rpm/var/lib/rpm/rpmdb.sqlite 'SELECT hnum FROM Packages'); do
    sqlite3 tests/fixtures/sysroot/rpm/var/lib/rpm/rpmdb.sqlite "SELECT writefile('$work/seeds/packages/rpm-$row', blob) FROM Packages WHERE hnum = $row" >/dev/null
  done
fi

mkdir -p build-fuzz/artifacts build-fuzz/logs
failed=()
for t in "${targets[@]}"; do
  limit=(-runs="${runs[$t]}")
  if [ -n "$seconds" ]; then limit=(-max_total_time="$seconds"); fi
  folders=("$work/corpus/$t" "$work/seeds/$t")
  if [ -d "fuzz/regressions/$t" ]; then folders+=("fuzz/regressions/$t"); fi
  mkdir -p "build-fuzz/artifacts/$t"
  bin=$(binary_of "$t")
  log=build-fuzz/logs/$bin.log
  echo "$bin: $(ls "$work/seeds/$t" | wc -l) seeds, ${limit[*]}"
  # libFuzzer adds new inputs to the first folder only.
  if build-fuzz/bin/$bin -seed=1 "${limit[@]}" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t/" "${folders[@]}" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::average_exec_per_sec' "$log" | sed 's/^/  /'
  else
    failed+=("$t")
    tail -n 60 "$log"
    echo "$bin: FAILED; reproducers in build-fuzz/artifacts/$t/, log in $log" >&2
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: crashes found by: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: no crash"
