#!/usr/bin/env python3
"""Whole-process rendering of report documents by the report tool.

    bench/render.py --bin BUILD/bin --work TMPDIR [--sizes 1,10,50] [--runs 3]
                    [--baseline OTHER/bin] [--outputs plain,-json] [--skip-long]

Generated report documents of about 1, 10 and 50 MiB (XML form, rg-bench-gen)
are opened with `rigscan -open` and written as plain text (standard output),
-txt, -json, -rtf and -pdf, beside -xml (the property-list writer, the
reference), in paired rounds: each round runs every output once, in an order
that rotates. Then documents with one long value or label (40,000 and 160,000
characters without a break, a letter with 50,000 combining marks) as -rtf and
-pdf. Figures: wall time as the median with the lowest and highest run, MB/s of
the document (10^6 bytes), the peak resident set (/usr/bin/time) and that set
over the document's size. With --baseline, each output of another build runs in
the same rounds (each build with its own library, LD_LIBRARY_PATH), and the
ratio of the two wall times is given per round. Prints Markdown tables.
"""

import argparse
import datetime
import os
import plistlib
import statistics
import subprocess
import sys
import tempfile
import time

# MB/s of the document, whole process, and the most resident memory over its size.
AIMS = {"plain": 100, "-txt": 100, "-json": 150, "-rtf": 40, "-pdf": 5}
RTF_PEAK_AIM = 4.0


def run_timed(command, env):
    if isinstance(command, tuple):  # (command, its own environment)
        command, env = command
    """Wall seconds and peak resident KiB of one command, which must succeed."""
    time_tool = "/usr/bin/time"
    wrapped = [time_tool, "-f", "%M"] + command if os.access(time_tool, os.X_OK) else command
    start = time.perf_counter()
    child = subprocess.Popen(wrapped, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    error = child.stderr.read().decode(errors="replace").strip()
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("render.py: %s failed: %s" % (" ".join(command), error))
    rss = int(error.splitlines()[-1]) if wrapped is not command else usage.ru_maxrss
    return wall, rss


def outputs(rigscan, document, work):
    out = lambda suffix: os.path.join(work, "out" + suffix)
    return [("plain", [rigscan, "-open", document]),
            ("-txt", [rigscan, "-open", document, "-txt", out(".txt")]),
            ("-json", [rigscan, "-open", document, "-json"]),
            ("-rtf", [rigscan, "-open", document, "-rtf", out(".rtf")]),
            ("-pdf", [rigscan, "-open", document, "-pdf", out(".pdf")]),
            ("-xml", [rigscan, "-open", document, "-xml"])]


def paired(commands, runs, env):
    """Every command once per round, in a rotating order; (walls, peaks) per command."""
    figures = {name: ([], []) for name, _ in commands}
    for round_index in range(runs):
        shift = round_index % len(commands)
        for name, command in commands[shift:] + commands[:shift]:
            wall, rss = run_timed(command, env)
            figures[name][0].append(wall)
            figures[name][1].append(rss)
    return figures


def spread(walls):
    return "%.3f s (%.3f-%.3f)" % (statistics.median(walls), min(walls), max(walls))


def long_documents(work):
    """One record whose item holds one long value or label."""
    def document(name, key, value):
        record = {"_dataType": "RGSoftwareDataType", "_timeStamp": datetime.datetime(2024, 1, 1),
                  "_items": [{"_name": "os_overview", "local_host_name": "host", key: value}]}
        path = os.path.join(work, name + ".rgx")
        with open(path, "wb") as f:
            plistlib.dump([record], f)
        return path
    marks = "a" + "\u0301" * 50000
    return [("one value of 40,000 characters, no break", document("long40k", "value", "x" * 40000)),
            ("one value of 160,000 characters, no break", document("long160k", "value", "x" * 160000)),
            ("a label of a letter and 50,000 combining marks", document("marks", marks, "plain")),
            ("a value of a letter and 50,000 combining marks", document("markvalue", "value", marks))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the build's bin folder")
    parser.add_argument("--work", help="a scratch folder (default: a new temporary one)")
    parser.add_argument("--sizes", default="1,10,50")
    parser.add_argument("--runs", type=int, default=3, help="paired rounds")
    parser.add_argument("--baseline", help="another build's bin folder, run in the same rounds")
    parser.add_argument("--outputs", help="only these outputs, by name (plain,-txt,-json,-rtf,-pdf,-xml)")
    parser.add_argument("--skip-long", action="store_true", help="leave out the documents with one long value")
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="rg-render-")
    rigscan = os.path.join(args.bin, "rigscan")
    packages = os.path.join(work, "no-reporters")
    os.makedirs(packages, exist_ok=True)
    env = dict(os.environ, RIGSCAN_REPORTER_PATH=packages, LC_ALL="en_US.UTF-8", TZ="UTC")
    env.pop("LANGUAGE", None)
    wanted = set(args.outputs.split(",")) if args.outputs else None

    def commands_for(document):
        chosen = [(name, command) for name, command in outputs(rigscan, document, work)
                  if wanted is None or name in wanted]
        if not args.baseline:
            return chosen
        builds = [("", args.bin), (" (baseline)", args.baseline)]
        paired_commands = []
        for name, command in chosen:
            for label, folder in builds:
                tool = os.path.join(os.path.abspath(folder), "rigscan")
                own = dict(env, LD_LIBRARY_PATH=os.path.join(os.path.dirname(os.path.abspath(folder)), "lib"))
                paired_commands.append((name + label, ([tool] + command[1:], own)))
        return paired_commands

    print()
    print("## Rendering a report document, whole process (`rigscan -open DOC ...`), %d paired rounds" % args.runs)
    print()
    print("| Size | Output | wall: median (lowest-highest) | MB/s | aim | peak resident set (x document) |")
    print("|---|---|---|---|---|---|")
    for size in [float(s) for s in args.sizes.split(",")]:
        document = os.path.join(work, "report-%g.rgx" % size)
        subprocess.run([os.path.join(args.bin, "rg-bench-gen"), "%g" % size, document], check=True)
        megabytes = os.path.getsize(document) / 1e6
        figures = paired(commands_for(document), args.runs, env)
        for name, (walls, peaks) in figures.items():
            peak = statistics.median(peaks) * 1024 / 1e6
            aim = AIMS.get(name)
            aim_text = ">= %d" % aim if aim else "(reference)"
            if name == "-rtf":
                aim_text += ", peak < %gx" % RTF_PEAK_AIM
            print("| %.1f MB | %s | %s | %.1f | %s | %.0f MB (%.1fx) |" % (
                megabytes, name, spread(walls), megabytes / statistics.median(walls), aim_text, peak,
                peak / megabytes))
        if args.baseline:
            for name in [n for n in figures if not n.endswith(" (baseline)")]:
                ratios = [a / b for a, b in zip(figures[name][0], figures[name + " (baseline)"][0])]
                print("| %.1f MB | %s: this build / baseline, per round | %.2f (%.2f-%.2f) | | | |" % (
                    megabytes, name, statistics.median(ratios), min(ratios), max(ratios)))

    if args.skip_long:
        return
    print()
    print("## One long value or label, whole process, %d runs" % args.runs)
    print()
    print("| Document | -rtf | -pdf |")
    print("|---|---|---|")
    for label, document in long_documents(work):
        commands = [(name, command) for name, command in outputs(rigscan, document, work) if name in ("-rtf", "-pdf")]
        figures = paired(commands, args.runs, env)
        print("| %s | %s | %s |" % (label, spread(figures["-rtf"][0]), spread(figures["-pdf"][0])))

    print()
    print("Machine: %s processors (affinity), load %.1f at the end; RIGSCAN_REPORTER_PATH empty, LC_ALL=en_US.UTF-8"
          % (len(os.sched_getaffinity(0)), os.getloadavg()[0]))


if __name__ == "__main__":
    main()
