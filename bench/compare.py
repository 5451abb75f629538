#!/usr/bin/env python3
"""Runs the codec benchmarks and the peers on the same generated documents,
in one run, and prints the figures as Markdown tables.

    compare.py --bin BUILD/bin --work TMPDIR [--sizes 1,10,50] [--repeat 5] [--baseline OTHER/bin]

Throughput is MiB/s: of the input for the parsers and of the XML form for both
writers. Whole-process figures come from --repeat paired rounds (every
command once per round, in rotating order): medians with quartiles, and the
ratios to plistutil taken within each round; the peak resident set comes
from /usr/bin/time (package "time"). With --baseline, another build's
`rgplist ... -o` runs in the same rounds, in a table of its own.
"""

import argparse
import json
import os
import plistlib
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1024.0 * 1024.0


def run_timed(command, stdout_path=None):
    """Wall seconds and peak resident KiB of one command, which must succeed.

    Linux carries the peak resident set across exec, so a child forked from
    this interpreter starts from its size; /usr/bin/time is small and forks
    the command itself. Without it, wait4 gives an upper bound."""
    time_tool = "/usr/bin/time"
    wrapped = [time_tool, "-f", "%M"] + command if os.access(time_tool, os.X_OK) else command
    out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    start = time.monotonic()
    child = subprocess.Popen(wrapped, stdout=out, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    if stdout_path:
        out.close()
    error = child.stderr.read().decode(errors="replace").strip()
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(command), error))
    rss = int(error.splitlines()[-1]) if wrapped is not command else usage.ru_maxrss
    return wall, rss


def median_timed(command, repeat):
    runs = [run_timed(command) for _ in range(repeat)]
    return statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)


def quartiles(values):
    """Median and the first and third quartiles."""
    values = sorted(values)
    if len(values) < 2:
        return values[0], values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[1], q[0], q[2]


def paired_rounds(commands, rounds):
    """Runs every command once per round, in an order that rotates from round
    to round (after one warm-up round), so that a change in the machine's
    load falls on all of them alike. commands: name -> (argv, stdout path or
    None). Returns name -> list of (wall, rss), one per round."""
    names = list(commands)
    results = {name: [] for name in names}
    for round_number in range(rounds + 1):
        shift = round_number % len(names)
        for name in names[shift:] + names[:shift]:
            argv, stdout_path = commands[name]
            figures = run_timed(argv, stdout_path)
            if round_number > 0:
                results[name].append(figures)
    return results


PLISTLIB_CONVERT = (
    "import plistlib, sys\n"
    "with open(sys.argv[1], 'rb') as f: value = plistlib.load(f)\n"
    "fmt = plistlib.FMT_XML if sys.argv[2].endswith('.xml') else plistlib.FMT_BINARY\n"
    "with open(sys.argv[2], 'wb') as f: plistlib.dump(value, f, fmt=fmt, sort_keys=True)\n"
)


def plistlib_in_process(xml_path, binary_path, repeat):
    """plistlib's in-process times for the four operations, in a child process."""
    code = (
        "import plistlib, sys, time, json, statistics\n"
        "xml = open(sys.argv[1], 'rb').read(); binary = open(sys.argv[2], 'rb').read()\n"
        "repeat = int(sys.argv[3])\n"
        "def best(f):\n"
        "    times = []\n"
        "    for _ in range(repeat):\n"
        "        t = time.perf_counter(); f(); times.append(time.perf_counter() - t)\n"
        "    return statistics.median(times)\n"
        "value = plistlib.loads(xml)\n"
        "print(json.dumps({\n"
        "    'parseXml': best(lambda: plistlib.loads(xml)),\n"
        "    'parseBinary': best(lambda: plistlib.loads(binary)),\n"
        "    'writeXml': best(lambda: plistlib.dumps(value, fmt=plistlib.FMT_XML)),\n"
        "    'writeBinary': best(lambda: plistlib.dumps(value, fmt=plistlib.FMT_BINARY)),\n"
        "}))\n"
    )
    out = subprocess.run([sys.executable, "-c", code, xml_path, binary_path, str(repeat)],
                         stdout=subprocess.PIPE, check=True, text=True)
    return json.loads(out.stdout)


def our_benchmarks(bin_dir, work, extra):
    out_file = os.path.join(work, "bench.json")
    subprocess.run([os.path.join(bin_dir, "rg-plist-bench"), "--benchmark_out=" + out_file,
                    "--benchmark_out_format=json"] + extra, check=True)
    with open(out_file) as f:
        report = json.load(f)
    figures = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name, size = b["run_name"].split("/")[0:2]
        figures[(name, int(size))] = {
            "MiB/s": b["bytes_per_second"] / MIB,
            "heap_x": b.get("heap_x", 0.0),
            "ms": b["real_time"],
        }
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the build's bin folder")
    parser.add_argument("--work", required=True, help="a scratch folder for the documents")
    parser.add_argument("--sizes", default="1,10,50")
    parser.add_argument("--repeat", type=int, default=5, help="paired rounds of the whole-process runs")
    parser.add_argument("--skip-peers", action="store_true")
    parser.add_argument("--build-type", default="?")
    parser.add_argument("--baseline", help="another build's bin folder: its rgplist -o runs in the same rounds")
    parser.add_argument("bench_args", nargs="*", help="passed to rg-plist-bench")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    tool = lambda name: os.path.join(args.bin, name)

    docs = {}
    for size in sizes:
        xml = os.path.join(args.work, "report-%d.xml" % size)
        binary = os.path.join(args.work, "report-%d.bplist" % size)
        subprocess.run([tool("rg-bench-gen"), str(size), xml], check=True)
        subprocess.run([tool("rg-bench-gen"), str(size), binary], check=True)
        docs[size] = (xml, binary, os.path.getsize(xml), os.path.getsize(binary))

    filter_arg = "--benchmark_filter=/(%s)/" % "|".join(str(s) for s in sizes)
    ours = our_benchmarks(args.bin, args.work, [filter_arg] + args.bench_args)

    print()
    print("## Documents")
    print()
    print("| Size | XML bytes | binary bytes |")
    print("|---|---|---|")
    for size in sizes:
        print("| %d MiB | %d | %d |" % (size, docs[size][2], docs[size][3]))

    peers = {}
    if not args.skip_peers:
        for size in sizes:
            peers[size] = plistlib_in_process(docs[size][0], docs[size][1], args.repeat)

    print()
    print("## In process, MiB/s (parsers: input bytes; writers: bytes of the XML form)")
    print()
    # Aims in MB/s (10^6 bytes), as the issues state them.
    operations = [("parseXml", "parse XML", 300), ("parseBinary", "parse binary", 400),
                  ("writeXml", "write XML", 250), ("writeBinary", "write binary", 150)]
    print("| Work | Size | ours MiB/s | ours MB/s | plistlib MiB/s | aim MB/s | ours: extra heap / XML size |")
    print("|---|---|---|---|---|---|---|")
    for key, label, aim in operations:
        for size in sizes:
            o = ours.get((key, size))
            xml_size, bin_size = docs[size][2], docs[size][3]
            input_size = bin_size if key == "parseBinary" else xml_size
            p = peers.get(size, {}).get(key)
            print("| %s | %d MiB | %s | %s | %s | >= %d | %s |" % (
                label, size, "%.0f" % o["MiB/s"] if o else "-", "%.0f" % (o["MiB/s"] * MIB / 1e6) if o else "-",
                "%.0f" % (input_size / MIB / p) if p else "-", aim,
                "%.2fx" % o["heap_x"] if o else "-"))

    print()
    print("## Whole process, paired rounds: wall seconds median (quartiles), peak resident set / XML size "
          "(median of %d rounds)" % args.repeat)
    print()
    print("| Conversion | Size | ours (rg-bench-convert) | ours (rgplist -o) | ours (rgplist > file) | plistutil "
          "| plistlib | plistutil / rgplist -o | plistutil / rgplist > file | fsync of -o |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    baseline_rows = []
    for direction in ("xml-to-binary", "binary-to-xml"):
        for size in sizes:
            xml, binary, xml_size, _ = docs[size]
            source, suffix, rgplist_cmd, pu_format = (
                (xml, ".bplist", "to-binary", "bin") if direction == "xml-to-binary"
                else (binary, ".xml", "to-xml", "xml"))
            out = lambda who: os.path.join(args.work, "out-%s-%d%s" % (who, size, suffix))
            commands = {"convert": ([tool("rg-bench-convert"), source, out("convert")], None)}
            if os.path.exists(tool("rgplist")):
                commands["rgplist"] = ([tool("rgplist"), rgplist_cmd, source, "-o", out("rgplist")], None)
                commands["rgplist-stdout"] = ([tool("rgplist"), rgplist_cmd, source], out("stdout"))
            if args.baseline:
                commands["baseline"] = ([os.path.join(args.baseline, "rgplist"), rgplist_cmd, source, "-o",
                                         out("baseline")], None)
            if not args.skip_peers and shutil.which("plistutil"):
                commands["plistutil"] = (["plistutil", "-i", source, "-o", out("plistutil"), "-f", pu_format], None)
            if not args.skip_peers:
                commands["plistlib"] = ([sys.executable, "-c", PLISTLIB_CONVERT, source, out("plistlib")], None)
            results = paired_rounds(commands, args.repeat)
            cells = []
            for name in ("convert", "rgplist", "rgplist-stdout", "plistutil", "plistlib"):
                if name not in results:
                    cells.append("-")
                    continue
                wall, low, high = quartiles([r[0] for r in results[name]])
                rss = statistics.median(r[1] for r in results[name])
                cells.append("%.3f s (%.3f-%.3f), %.0f MiB (%.2fx)" % (
                    wall, low, high, rss / 1024.0, rss * 1024.0 / xml_size))
            # plistutil writes its file without waiting for the disk, as
            # "rgplist > file" does; "-o" adds the fsyncs of its safe write.
            for ours in ("rgplist", "rgplist-stdout"):
                if "plistutil" in results and ours in results:
                    ratio = quartiles([p[0] / o[0] for p, o in zip(results["plistutil"], results[ours])])
                    cells.append("%.1fx (%.1f-%.1f)" % ratio)
                else:
                    cells.append("-")
            if "rgplist" in results:
                fsync = quartiles([(o[0] - d[0]) * 1000 for o, d in zip(results["rgplist"], results["rgplist-stdout"])])
                cells.append("%.1f ms (%.1f to %.1f)" % fsync)
            else:
                cells.append("-")
            print("| %s | %d MiB | %s |" % (direction.replace("-", " "), size, " | ".join(cells)))
            if "baseline" in results and "rgplist" in results:
                row = []
                for name in ("baseline", "rgplist"):
                    wall, low, high = quartiles([r[0] for r in results[name]])
                    rss = statistics.median(r[1] for r in results[name])
                    row.append("%.3f s (%.3f-%.3f), %.0f MiB (%.2fx)" % (
                        wall, low, high, rss / 1024.0, rss * 1024.0 / xml_size))
                row.append("%.2fx (%.2f-%.2f)" % quartiles(
                    [b[0] / o[0] for b, o in zip(results["baseline"], results["rgplist"])]))
                if "plistutil" in results:
                    row.append("%.1fx (%.1f-%.1f)" % quartiles(
                        [p[0] / b[0] for p, b in zip(results["plistutil"], results["baseline"])]))
                else:
                    row.append("-")
                baseline_rows.append("| %s | %d MiB | %s |" % (direction.replace("-", " "), size, " | ".join(row)))

    if baseline_rows:
        print()
        print("## rgplist -o against the baseline build, in the same rounds")
        print()
        print("| Conversion | Size | baseline | this build | baseline / this, per round | plistutil / baseline, per round |")
        print("|---|---|---|---|---|---|")
        for row in baseline_rows:
            print(row)

    # What a process costs before any document: libraries, ICU data, the interpreter.
    tiny = os.path.join(args.work, "tiny.xml")
    subprocess.run([tool("rg-bench-gen"), "0.01", tiny], check=True)
    out = os.path.join(args.work, "tiny.bplist")
    baseline = [("rg-bench-convert", [tool("rg-bench-convert"), tiny, out])]
    if not args.skip_peers:
        if shutil.which("plistutil"):
            baseline.append(("plistutil", ["plistutil", "-i", tiny, "-o", out, "-f", "bin"]))
        baseline.append(("plistlib", [sys.executable, "-c", PLISTLIB_CONVERT, tiny, out]))
    print()
    print("Process baseline (a 10 KiB document): " + ", ".join(
        "%s %.3f s, %.0f MiB" % (name, wall, rss / 1024.0)
        for name, (wall, rss) in ((name, median_timed(command, args.repeat)) for name, command in baseline)))

    print()
    print("Machine: %s cores (nproc), %s; build type %s" % (
        len(os.sched_getaffinity(0)), cpu_model(), args.build_type))


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


if __name__ == "__main__":
    main()
