#!/usr/bin/env python3
"""This machine's report beside the peers that users run for the same facts.

    bench/machine.py --bin BUILD/bin [--runs N] [--cpus 4,all] [--skip-in-process]

In process (rg-machine-bench): every data type gathered and written as XML,
then each data type in-process and through the report tool. Whole process:
`rigscan -xml`, `rigscan -xml RGPCIDataType` and `rigscan -version` beside
`lshw -xml`, `hwinfo --all` and `inxi -F`, in paired rounds (every command
once per round, after two warm-up rounds), pinned to the first N processors
for each N of --cpus; wall and CPU time (user + system of the process and
the descendants it reaped) as medians with their quartiles, and the ratios
of the aims taken within each round. Prints Markdown tables.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

AIM_IN_PROCESS_MS = 12.0
AIM_LSHW_RATIO = 20.0
AIM_ONE_TYPE_MS = 2.0
# The peers that users run for the same facts, as they are run for a whole report.
PEERS = [("lshw -xml", ["lshw", "-xml", "-quiet"]),
         ("hwinfo --all", ["hwinfo", "--all"]),
         ("inxi -F", ["inxi", "-F", "-c", "0", "--tty"])]


def run_benchmark(binary, repetitions):
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_repetitions=%d" % repetitions,
                          "--benchmark_report_aggregates_only=true"], check=True, stdout=subprocess.PIPE).stdout
    medians = {}
    for row in json.loads(out)["benchmarks"]:
        if row.get("aggregate_name") == "median":
            medians[row["run_name"].removesuffix("/real_time")] = row
    return medians


def cpu_sets(text):
    """"4,all" -> [("4", {0,1,2,3}), ("all", every processor)]: the processors each round is pinned to."""
    available = sorted(os.sched_getaffinity(0))
    sets = []
    for word in text.split(","):
        if word == "all":
            sets.append(("%d (all)" % len(available), set(available)))
        else:
            count = int(word)
            if count > len(available):
                sys.exit("machine.py: %d processors asked for, %d available" % (count, len(available)))
            sets.append((word, set(available[:count])))
    return sets


def run_once(argv, env, cpus):
    """Wall and CPU time (user + system, of the process and every descendant it reaped) of one run."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0 and argv[0].endswith("rigscan"):
        sys.exit("machine.py: %s exited with %d" % (" ".join(argv), child.returncode))
    return wall * 1000, (usage.ru_utime + usage.ru_stime) * 1000


def paired_runs(commands, runs, warmup, env, cpus):
    """Each round runs every command once, in an order that rotates, so that the commands share the
    machine's state round by round; ratios are taken within a round."""
    times = {name: [] for name, _ in commands}
    for round_index in range(warmup + runs):
        shift = round_index % len(commands)
        for name, argv in commands[shift:] + commands[:shift]:
            wall, cpu = run_once(argv, env, cpus)
            if round_index >= warmup:
                times[name].append((wall, cpu))
    return times


def spread(values):
    """The median with the quartiles beside it."""
    ordered = sorted(values)
    return statistics.median(ordered), ordered[len(ordered) // 4], ordered[(3 * len(ordered)) // 4]


def show(values, digits=1):
    median, low, high = spread(values)
    return "%.*f (%.*f-%.*f)" % (digits, median, digits, low, digits, high)


def alternatives(rigscan, env, runs, cpus):
    """The ways of gathering the whole report with reporters kept apart, as whole processes: what
    the chosen design costs beside spawning the tool per data type and beside processes that each
    take several data types (the helper's own run, RIGSCAN_HELPER=1, gathers what it is given)."""
    listed = subprocess.run([rigscan, "-list", "-json"], env=env, check=True, stdout=subprocess.PIPE).stdout
    types = [entry["identifier"] for entry in json.loads(listed)["dataTypes"]]
    helper = ["env", "RIGSCAN_HELPER=1", rigscan, "-xml"]
    def groups(count):
        parts = [types[i::count] for i in range(count)]
        return " & ".join(" ".join(helper + part) + " >/dev/null" for part in parts) + " & wait"
    commands = [
        ("four copies sharing a queue of the data types (rigscan -xml)", [rigscan, "-xml"]),
        ("two copies sharing the queue (RIGSCAN_QUEUE_THREADS=2)", ["env", "RIGSCAN_QUEUE_THREADS=2", rigscan, "-xml"]),
        ("one copy at a time (RIGSCAN_QUEUE_THREADS=1)", ["env", "RIGSCAN_QUEUE_THREADS=1", rigscan, "-xml"]),
        ("a spawned rigscan per data type (RIGSCAN_TOOL set)", ["env", "RIGSCAN_TOOL=" + rigscan, rigscan, "-xml"]),
        ("four processes, a quarter of the data types each", ["sh", "-c", groups(4)]),
        ("two processes, half of the data types each", ["sh", "-c", groups(2)]),
        ("one process, every data type (no isolation)", helper + types),
        ("sh -c true (the cost of the shell above)", ["sh", "-c", "true & wait"]),
    ]
    times = paired_runs(commands, runs, 2, env, cpus)
    print("\n## Ways to gather the whole report (%d data types), on %d processors (%d paired rounds)\n" %
          (len(types), len(cpus), runs))
    print("| Way | wall ms | CPU ms (user + system) |")
    print("|---|---|---|")
    for name, _ in commands:
        print("| %s | %s | %s |" % (name, show([w for w, _ in times[name]]), show([c for _, c in times[name]])))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--cpus", default="4,all", help="processor counts to pin the whole-process runs to")
    parser.add_argument("--skip-in-process", action="store_true")
    parser.add_argument("--alternatives", action="store_true",
                        help="also time the other ways to gather the whole report with reporters kept apart")
    options = parser.parse_args()
    bin_dir = os.path.abspath(options.bin)

    medians = {} if options.skip_in_process else run_benchmark(os.path.join(bin_dir, "rg-machine-bench"),
                                                               options.repetitions)
    whole = medians.get("machine/every_data_type_xml")
    print("## In process (median of %d)\n" % options.repetitions)
    print("| Data type | in-process ms | through the tool ms | tool overhead ms |")
    print("|---|---|---|---|")
    for name in sorted(medians):
        if not name.startswith("in_process/"):
            continue
        data_type = name.split("/", 1)[1]
        own = medians[name]["real_time"]
        tool = medians.get("through_tool/" + data_type, {}).get("real_time")
        print("| %s | %.3f | %s | %s |" % (data_type, own, "%.2f" % tool if tool else "-",
                                          "%.2f" % (tool - own) if tool else "-"))
    if whole:
        print("\nEvery data type (%d) gathered and written as XML (%d bytes): %.2f ms (aim < %.0f ms)\n" %
              (whole["data_types"], whole["xml_bytes"], whole["real_time"], AIM_IN_PROCESS_MS))

    env = dict(os.environ)
    for name in ("RIGSCAN_SYSROOT", "RIGSCAN_REPORTER_PATH", "RIGSCAN_TOOL", "RIGSCAN_QUEUE_THREADS"):
        env.pop(name, None)
    rigscan = os.path.join(bin_dir, "rigscan")
    commands = [("rigscan -xml", [rigscan, "-xml"]),
                ("rigscan -xml RGPCIDataType", [rigscan, "-xml", "RGPCIDataType"]),
                ("rigscan -version", [rigscan, "-version"])]
    for name, argv in PEERS:
        if shutil.which(argv[0]):
            commands.append((name, argv))
        else:
            print("(%s is not installed: scripts/install-deps.sh installs it)" % argv[0])
    if options.alternatives:
        alternatives(rigscan, env, options.runs, cpu_sets("4")[0][1])
    for label, cpus in cpu_sets(options.cpus):
        times = paired_runs(commands, options.runs, 2, env, cpus)
        print("\n## Whole process on %s processors (%d paired rounds; median, quartiles in brackets)\n" %
              (label, options.runs))
        print("| Command | wall ms | CPU ms (user + system) |")
        print("|---|---|---|")
        for name, _ in commands:
            print("| %s | %s | %s |" % (name, show([w for w, _ in times[name]]), show([c for _, c in times[name]])))
        ours = times["rigscan -xml"]
        print()
        if "lshw -xml" in times:
            ratios = [l[0] / o[0] for l, o in zip(times["lshw -xml"], ours)]
            print("- lshw -xml wall / rigscan -xml wall, per round: %s (aim >= %.0fx)" % (show(ratios), AIM_LSHW_RATIO))
        if "hwinfo --all" in times:
            ratios = [o[1] / h[1] for h, o in zip(times["hwinfo --all"], ours)]
            print("- rigscan -xml CPU / hwinfo --all CPU, per round: %s (aim <= 1)" % show(ratios, 2))
        gaps = [p[0] - v[0] for p, v in zip(times["rigscan -xml RGPCIDataType"], times["rigscan -version"])]
        print("- rigscan -xml RGPCIDataType wall - rigscan -version wall, per round: %s ms (aim <= %.0f ms)" %
              (show(gaps, 2), AIM_ONE_TYPE_MS))


if __name__ == "__main__":
    main()
