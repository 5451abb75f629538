#!/usr/bin/env python3
"""The start of the report tool: `rigscan -version`, one data type and the whole report as XML.

    bench/startup.py --bin BUILD/bin [--baseline OTHER/bin] [--runs N] [--cpus 4,all]

Paired rounds as in machine.py (every command once per round, in a rotating order, after two
warm-up rounds, pinned to the first N processors), wall and CPU time as medians with their
quartiles. With --baseline, the same commands of another build run in the same rounds, and the
change is given per round (this build minus the baseline), so that two builds compare on the
same machine state. Also counts the libraries that each command maps (LD_DEBUG=files, the tool
and every process it makes) and whether ICU is among them. Prints Markdown tables.
"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine import cpu_sets, run_once, show  # noqa: E402

AIM_ONE_TYPE_MS = 2.0
COMMANDS = [("-version", ["-version"]), ("-xml RGPCIDataType", ["-xml", "RGPCIDataType"]), ("-xml", ["-xml"])]


def paired_runs(commands, runs, warmup, cpus):
    """As machine.py's, with an environment per command."""
    times = {name: [] for name, _, _ in commands}
    for round_index in range(warmup + runs):
        shift = round_index % len(commands)
        for name, argv, env in commands[shift:] + commands[:shift]:
            wall, cpu = run_once(argv, env, cpus)
            if round_index >= warmup:
                times[name].append((wall, cpu))
    return times


def libraries(argv, env):
    """The libraries that a run maps, over the tool and every process it makes."""
    with tempfile.TemporaryDirectory() as folder:
        run_env = dict(env, LD_DEBUG="files", LD_DEBUG_OUTPUT=os.path.join(folder, "loader"))
        subprocess.run(argv, env=run_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        names = set()
        for entry in os.listdir(folder):
            with open(os.path.join(folder, entry), errors="replace") as log:
                for line in log:
                    if "file=" in line and "[0];" in line and "generating link map" in line:
                        names.add(line.split("file=", 1)[1].split()[0])
        return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--baseline", help="another build's bin folder, run in the same rounds")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--cpus", default="4")
    options = parser.parse_args()
    env = dict(os.environ)
    for name in ("RIGSCAN_SYSROOT", "RIGSCAN_REPORTER_PATH", "RIGSCAN_TOOL", "RIGSCAN_QUEUE_THREADS"):
        env.pop(name, None)
    builds = [("this build", os.path.abspath(options.bin))]
    if options.baseline:
        builds.append(("baseline", os.path.abspath(options.baseline)))
    # Each build's tool with its own library: a build tree's tools name their library folder in
    # their run path, which LD_LIBRARY_PATH goes before (both builds get it, so both pay its look-up).
    commands = [("%s: rigscan %s" % (label, name), [os.path.join(folder, "rigscan")] + argv,
                 dict(env, LD_LIBRARY_PATH=os.path.join(os.path.dirname(folder), "lib")))
                for label, folder in builds for name, argv in COMMANDS]

    print("## Libraries mapped (LD_DEBUG=files, every process of the run)\n")
    print("| Command | libraries | ICU |")
    print("|---|---|---|")
    for name, argv, command_env in commands:
        names = libraries(argv, command_env)
        print("| %s | %d | %s |" % (name, len(names), "yes" if any("libicu" in n for n in names) else "no"))

    for label, cpus in cpu_sets(options.cpus):
        times = paired_runs(commands, options.runs, 2, cpus)
        print("\n## On %s processors (%d paired rounds; median, quartiles in brackets)\n" % (label, options.runs))
        print("| Command | wall ms | CPU ms (user + system) |")
        print("|---|---|---|")
        for name, _, _ in commands:
            print("| %s | %s | %s |" % (name, show([w for w, _ in times[name]], 2),
                                      show([c for _, c in times[name]], 2)))
        print()
        for build, _ in builds:
            one = times["%s: rigscan -xml RGPCIDataType" % build]
            version = times["%s: rigscan -version" % build]
            print("- %s: one data type minus -version, wall, per round: %s ms (aim <= %.0f ms)" %
                  (build, show([o[0] - v[0] for o, v in zip(one, version)], 2), AIM_ONE_TYPE_MS))
        if options.baseline:
            for name, _ in COMMANDS:
                ours, theirs = times["this build: rigscan " + name], times["baseline: rigscan " + name]
                print("- rigscan %s, this build minus the baseline, per round: wall %s ms, CPU %s ms" %
                      (name, show([a[0] - b[0] for a, b in zip(ours, theirs)], 2),
                       show([a[1] - b[1] for a, b in zip(ours, theirs)], 2)))


if __name__ == "__main__":
    main()
