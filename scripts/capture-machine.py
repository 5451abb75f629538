#!/usr/bin/env python3
"""Captures the files that this machine's report is made of, for replay in tests.

    scripts/capture-machine.py NAME [--build DIR]

Runs the built report tool with RIGSCAN_TRACE_PATHS, copies every file it read
or listed (with the symbolic links on the way, made relative so that they stay
inside the copy) to tests/fixtures/machines/NAME, and replaces what identifies
the machine (host name, hardware addresses, firmware serials and UUID, machine
id) with fixed stand-ins. The network service's kernel tables, which are no
files, are recorded with the built rignetdump into .rigscan/netlink.plist, with
stand-ins for addresses, network names and search domains. Then it replays the copy and writes that report to
tests/expected/machines/NAME.xml, kept apart from the captured input, for the
replay test to compare against. Read the expected report before committing it.
"""

import argparse
import ipaddress
import os
import plistlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAX_FILE = 1 << 20
# Only machine state is captured: never the user's files or the tool's own.
CAPTURED_ROOTS = ("/sys/", "/proc/", "/etc/", "/run/", "/dev/", "/var/lib/")
# Never captured: the Bluetooth store holds the owner's paired devices and their link keys;
# the raw SMBIOS tables hold every serial number and the UUID of the system, board, chassis,
# processors and memory modules (a replay reads the identity files of /sys/class/dmi/id,
# whose serials get stand-ins below, instead).
PRIVATE_ROOTS = ("/var/lib/bluetooth", "/sys/firmware/dmi/tables")
# Never captured either: rpm's database is some hundred MB of headers and file lists, too
# large for a fixture; a replay lists the machine's dpkg packages only.
LARGE_ROOTS = ("/var/lib/rpm", "/usr/lib/sysimage/rpm")
HOST_STANDIN = "rig-capture"
FIRMWARE_STANDINS = {
    "product_uuid": "00000000-0000-4000-8000-000000000001",
    "product_serial": "CAPTURE-SERIAL",
    "board_serial": "CAPTURE-BOARD",
    "chassis_serial": "CAPTURE-CHASSIS",
}
# Keys of a report that depend on the run, not on the captured files.
VOLATILE_KEYS = {"_RGCommandLineArguments", "_RGCompletionInterval", "_RGResponseTime", "_timeStamp", "user_name"}
MAC = re.compile(r"\b([0-9a-f]{2}(?::[0-9a-f]{2}){5})\b")


class Capture:
    def __init__(self, out):
        self.out = out

    def dest(self, path):
        return self.out + path

    def replicate(self, path, depth=0):
        """Copies the links on the way to path; returns its real path."""
        if depth > 40:
            raise RuntimeError("link loop at " + path)
        current = "/"
        for part in [p for p in path.split("/") if p]:
            candidate = os.path.join(current, part)
            if part == "..":
                current = os.path.dirname(current)
                continue
            if os.path.islink(candidate):
                target = os.readlink(candidate)
                link = self.dest(candidate)
                if not os.path.lexists(link):
                    os.makedirs(os.path.dirname(link), exist_ok=True)
                    stored = target
                    if os.path.isabs(target):
                        stored = os.path.relpath(target, os.path.dirname(candidate))
                    os.symlink(stored, link)
                resolved = os.path.normpath(os.path.join(os.path.dirname(candidate), target))
                current = self.replicate(resolved, depth + 1)
            else:
                current = candidate
        return current

    def copy_read(self, path):
        real = self.replicate(path)
        if os.path.isdir(real):
            os.makedirs(self.dest(real), exist_ok=True)
        elif os.path.isfile(real) and not os.path.exists(self.dest(real)):
            try:
                with open(real, "rb") as f:
                    data = f.read(MAX_FILE)
            except OSError:
                return  # unreadable here: unreadable in the replay too
            os.makedirs(os.path.dirname(self.dest(real)), exist_ok=True)
            with open(self.dest(real), "wb") as f:
                f.write(data)

    def copy_listing(self, path):
        real = self.replicate(path)
        if not os.path.isdir(real):
            return
        os.makedirs(self.dest(real), exist_ok=True)
        try:
            names = os.listdir(real)
        except OSError:
            return
        for name in names:
            entry = os.path.join(real, name)
            if os.path.islink(entry):
                target = self.replicate(entry)
                if os.path.isdir(target):
                    os.makedirs(self.dest(target), exist_ok=True)
            elif os.path.isdir(entry):
                os.makedirs(self.dest(entry), exist_ok=True)


def text_files(top):
    for folder, _, files in os.walk(top):
        for name in files:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                yield path


def anonymise(out):
    host = socket.gethostname()
    macs = {}
    for path in text_files(out):
        with open(path, "rb") as f:
            data = f.read()
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            continue
        name = os.path.basename(path)
        if name in FIRMWARE_STANDINS and "/dmi/" in path:
            text = FIRMWARE_STANDINS[name] + "\n"
        elif name == "machine-id":
            text = "0" * 31 + "1\n"
        if host:
            text = re.sub(r"\b" + re.escape(host) + r"\b", HOST_STANDIN, text)

        def standin(match):
            mac = match.group(1)
            if mac in ("00:00:00:00:00:00", "ff:ff:ff:ff:ff:ff"):
                return mac
            macs.setdefault(mac, "02:00:00:00:00:%02x" % (len(macs) + 1))
            return macs[mac]

        text = MAC.sub(standin, text)
        if text.encode("utf-8") != data:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)


def plist_bytes(value):
    """An XML property list as the project writes it: no DOCTYPE line."""
    data = plistlib.dumps(value, sort_keys=True)
    return re.sub(rb"<!DOCTYPE[^>]*>\n", b"", data, count=1)


class AddressStandins:
    """Documentation addresses in place of this machine's, the same one for the same address."""

    def __init__(self):
        self.map = {}

    def __call__(self, text):
        try:
            address = ipaddress.ip_address(text.split("%")[0])
        except ValueError:
            return text
        if address.is_loopback or address.is_unspecified or text == "127.0.0.53":
            return text
        if text not in self.map:
            n = len(self.map) + 1
            if address.version == 4:
                self.map[text] = "192.0.2.%d" % n
            elif address.is_link_local:
                self.map[text] = "fe80::%x" % n
            else:
                self.map[text] = "2001:db8::%x" % n
        return self.map[text]


def record_network(build, out):
    """Records the kernel's network tables beside the captured files."""
    tool = os.path.join(build, "bin", "rignetdump")
    dump = subprocess.run([tool], check=True, stdout=subprocess.PIPE).stdout
    folder = os.path.join(out, ".rigscan")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "netlink.plist"), "wb") as f:
        f.write(dump)


def record_bluetooth(build, out):
    """Records the Bluetooth management replies, with stand-ins for addresses and names."""
    tool = os.path.join(build, "bin", "rigbtdump")
    dump = subprocess.run([tool], check=True, stdout=subprocess.PIPE).stdout.decode("ascii")
    if not dump:
        return  # no Bluetooth here
    lines = []
    for n, line in enumerate(dump.splitlines()):
        words = line.split()
        if len(words) == 3 and words[0] == "info" and len(words[2]) >= 560:
            info = bytearray.fromhex(words[2])
            info[0:6] = bytes([n, 0, 0, 0, 0, 0x02])  # a locally administered stand-in address
            info[20:280] = b"capture-controller".ljust(249, b"\0") + b"capture".ljust(11, b"\0")
            line = "info %s %s" % (words[1], info.hex())
        lines.append(line + "\n")
    folder = os.path.join(out, ".rigscan")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "bluetooth-mgmt.txt"), "w", encoding="ascii") as f:
        f.writelines(lines)


def anonymise_network(out):
    standin = AddressStandins()
    path = os.path.join(out, ".rigscan", "netlink.plist")
    if os.path.exists(path):
        with open(path, "rb") as f:
            dump = plistlib.load(f)
        for link in dump.get("links", []):
            link.pop("alias", None)
            for address in link.get("addresses", []):
                address["address"] = standin(address.get("address", ""))
        for route in dump.get("default_routes", []):
            if "gateway" in route:
                route["gateway"] = standin(route["gateway"])
        for interface in dump.get("wireless", []):
            if interface.get("ssid"):
                interface["ssid"] = "capture-network"
        with open(path, "wb") as f:
            f.write(plist_bytes(dump))
    for resolver in ("etc/resolv.conf", "run/systemd/resolve/resolv.conf"):
        path = os.path.join(out, resolver)
        if not os.path.isfile(path) or os.path.islink(path):
            continue
        lines = []
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                words = line.split()
                if len(words) >= 2 and words[0] == "nameserver":
                    line = "nameserver %s\n" % standin(words[1])
                elif words and words[0] in ("search", "domain"):
                    line = "%s %s\n" % (words[0], " ".join("d%d.capture.example" % i for i in range(1, len(words))))
                lines.append(line)
        with open(path, "w", encoding="utf-8") as f:
            f.writelines(lines)


def without_volatile(value):
    if isinstance(value, dict):
        return {k: without_volatile(v) for k, v in value.items() if k not in VOLATILE_KEYS}
    if isinstance(value, list):
        return [without_volatile(v) for v in value]
    return value


def run_tool(build, env_changes, args):
    env = dict(os.environ)
    env["RIGSCAN_REPORTER_PATH"] = os.path.join(build, "lib", "rigscan", "reporters")
    env.update(env_changes)
    return subprocess.run([os.path.join(build, "bin", "rigscan")] + args, env=env, check=True,
                          stdout=subprocess.PIPE).stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("name", help="folder name of the capture, such as the machine's kind")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build folder")
    options = parser.parse_args()
    if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._-]*", options.name):
        sys.exit("capture-machine: the name is one word of letters, digits, '.', '_' and '-'")

    out = os.path.join(ROOT, "tests", "fixtures", "machines", options.name)
    expected = os.path.join(ROOT, "tests", "expected", "machines", options.name + ".xml")
    with tempfile.TemporaryDirectory() as scratch:
        trace = os.path.join(scratch, "trace")
        run_tool(options.build, {"RIGSCAN_TRACE_PATHS": trace}, ["-xml"])
        with open(trace, encoding="utf-8", errors="surrogateescape") as f:
            lines = sorted(set(f.read().splitlines()))

    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    capture = Capture(out)
    for line in lines:
        kind, _, path = line.partition(" ")
        if not path.startswith(CAPTURED_ROOTS) or "/proc/self/fd" in path:
            continue
        if path.startswith(PRIVATE_ROOTS) or path.startswith(LARGE_ROOTS):
            continue
        if kind == "L":
            capture.copy_listing(path)
        else:
            capture.copy_read(path)
    record_network(options.build, out)
    record_bluetooth(options.build, out)
    anonymise(out)
    anonymise_network(out)

    report = plistlib.loads(run_tool(options.build, {"RIGSCAN_SYSROOT": out}, ["-xml"]))
    os.makedirs(os.path.dirname(expected), exist_ok=True)
    with open(expected, "wb") as f:
        f.write(plist_bytes(without_volatile(report)))
    print("captured %s and wrote %s" % (os.path.relpath(out, ROOT), os.path.relpath(expected, ROOT)))


if __name__ == "__main__":
    main()
