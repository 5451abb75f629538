#!/usr/bin/env python3
"""This machine's report beside the peers that users run for the same facts.

    bench/machine.py --bin BUILD/bin [--runs N]

In process (rg-machine-bench): every data type gathered and written as XML,
then each data type in-process and through the report tool. Whole process
(hyperfine, N runs after warm-up): `rigscan -xml` against `lshw -xml` and
`inxi -F` where installed. Prints Markdown tables with the aims beside.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

AIM_IN_PROCESS_MS = 12.0
AIM_RATIO = 10.0


def run_benchmark(binary, repetitions):
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_repetitions=%d" % repetitions,
                          "--benchmark_report_aggregates_only=true"], check=True, stdout=subprocess.PIPE).stdout
    medians = {}
    for row in json.loads(out)["benchmarks"]:
        if row.get("aggregate_name") == "median":
            medians[row["run_name"].removesuffix("/real_time")] = row
    return medians


def hyperfine(commands, runs, env):
    with tempfile.TemporaryDirectory() as scratch:
        export = os.path.join(scratch, "times.json")
        args = ["hyperfine", "--style", "none", "--warmup", "2", "--runs", str(runs), "--export-json", export]
        for name, command in commands:
            args += ["-n", name, command]
        subprocess.run(args, check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(export) as f:
            return {r["command"]: r["median"] * 1000 for r in json.load(f)["results"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--repetitions", type=int, default=5)
    options = parser.parse_args()
    bin_dir = os.path.abspath(options.bin)

    medians = run_benchmark(os.path.join(bin_dir, "rg-machine-bench"), options.repetitions)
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

    if shutil.which("hyperfine") is None:
        sys.exit("machine.py: hyperfine is missing (scripts/install-deps.sh installs it)")
    env = dict(os.environ)
    env.pop("RIGSCAN_SYSROOT", None)
    env.pop("RIGSCAN_REPORTER_PATH", None)
    commands = [("rigscan -xml", os.path.join(bin_dir, "rigscan") + " -xml")]
    if shutil.which("lshw"):
        commands.append(("lshw -xml", "lshw -xml -quiet"))
    if shutil.which("inxi"):
        commands.append(("inxi -F", "inxi -F -c 0 --tty"))
    times = hyperfine(commands, options.runs, env)
    print("## Whole process (hyperfine, median of %d runs)\n" % options.runs)
    print("| Command | ms | vs rigscan -xml |")
    print("|---|---|---|")
    ours = times["rigscan -xml"]
    for name, _ in commands:
        print("| %s | %.1f | %.1fx |" % (name, times[name], times[name] / ours))
    if "lshw -xml" in times:
        lshw = times["lshw -xml"]
        print("\nlshw -xml / rigscan -xml: %.1fx (aim >= %.0fx)" % (lshw / ours, AIM_RATIO))
        if whole:
            print("lshw -xml / every data type in process: %.1fx" % (lshw / whole["real_time"]))


if __name__ == "__main__":
    main()
