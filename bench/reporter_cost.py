#!/usr/bin/env python3
"""What a set of reporter packages adds to this machine's whole `rigscan -xml`.

Runs the report tool with every built package and with all but the named ones
(copied to a scratch folder), alternating the two in pairs, and prints the
medians with their interquartile ranges and the median of the paired
differences. By default the packages are those of the power, sensors,
packages, kernel modules, serial ports, input, audio, cameras, services and
printers data types."""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

DEFAULT = ["Power", "Sensors", "Packages", "KernelModules", "SerialPorts", "Input", "Audio", "Cameras",
           "Services", "Printers"]


def run(tool, folder):
    env = dict(os.environ, RIGSCAN_REPORTER_PATH=folder)
    env.pop("RIGSCAN_SYSROOT", None)
    start = time.perf_counter()
    subprocess.run([tool, "-xml"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - start) * 1000.0


def summary(values):
    quartiles = statistics.quantiles(values, n=4)
    return "%.1f ms (IQR %.1f-%.1f)" % (statistics.median(values), quartiles[0], quartiles[2])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default="build/bin", help="the folder of the built rigscan")
    parser.add_argument("--pairs", type=int, default=40)
    parser.add_argument("packages", nargs="*", default=DEFAULT)
    options = parser.parse_args()
    tool = os.path.join(options.bin, "rigscan")
    every = os.path.join(os.path.dirname(os.path.abspath(options.bin)), "lib", "rigscan", "reporters")
    with tempfile.TemporaryDirectory() as scratch:
        for name in sorted(os.listdir(every)):
            if name.endswith(".rgreporter") and name[: -len(".rgreporter")] not in options.packages:
                shutil.copytree(os.path.join(every, name), os.path.join(scratch, name), symlinks=True)
        for _ in range(3):
            run(tool, every)
            run(tool, scratch)
        with_all, without, differences = [], [], []
        for _ in range(options.pairs):
            a, b = run(tool, every), run(tool, scratch)
            with_all.append(a)
            without.append(b)
            differences.append(a - b)
    print("| Report | Wall time, median |")
    print("|---|---|")
    print("| every package | %s |" % summary(with_all))
    print("| without %s | %s |" % (", ".join(options.packages), summary(without)))
    print("| paired difference (%d pairs) | %s |" % (options.pairs, summary(differences)))


if __name__ == "__main__":
    main()
