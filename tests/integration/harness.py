# SPDX-License-Identifier: GPL-3.0-or-later
"""Shared helpers for the integration tests: where the built programs are,
an isolated settings folder per run, and independent readers of our files."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import wave

BUILD = os.environ.get("TESSALY_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
TESSALY = os.path.join(BUILD, "tessaly")
MAKE_FEED = os.path.join(BUILD, "make_feed")


class Workspace(unittest.TestCase):
    """A temporary folder that is also the settings home and the current
    directory of the programs run from it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tessaly-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "config"))

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_settings(self, **keys):
        folder = os.path.join(self.dir, "config", "tessaly")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "QUORVEL.INI"), "w") as f:
            f.write("[INIT]\n")
            for k, v in keys.items():
                f.write(f"{k}={v}\n")

    def make_feed(self, name, *args):
        out = self.path(name)
        subprocess.run([MAKE_FEED, out, *map(str, args)], check=True, env=self.env)
        return out

    def trace(self):
        """The diagnostic trace of a program run here; empty before it exists."""
        try:
            with open(self.path("Quorvel.log"), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def wait_for(self, done, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if done():
                return
            time.sleep(0.05)
        self.fail("timed out")

    def record(self, out, *args, timeout=120, **kw):
        return subprocess.run([TESSALY, "record", out, *map(str, args)], capture_output=True, text=True,
                              env=self.env, cwd=self.dir, timeout=timeout, **kw)


class SmallDisk(Workspace):
    """A workspace with a small tmpfs (4 MiB unless a class says otherwise)
    mounted at self.mount (skipped where mounting is not allowed)."""
    disk_size = "4m"

    def setUp(self):
        super().setUp()
        self.mount = self.path("small")
        os.mkdir(self.mount)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + self.disk_size, "tmpfs", self.mount],
                           capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + r.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", self.mount])


def wave_info(path):
    """(channels, sample width in bytes, rate, frames) read by Python's wave module."""
    with wave.open(path, "rb") as w:
        return w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()


def sox_info(path):
    """(channels, rate, samples) as sox reads the file; raises when sox can't."""
    out = subprocess.run(["soxi", path], capture_output=True, text=True, check=True).stdout
    fields = {}
    for line in out.splitlines():
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k.strip()] = v.strip()
    samples = int(fields["Duration"].split("=")[1].split()[0])
    return int(fields["Channels"]), int(fields["Sample Rate"]), samples


def chunk_ids(path):
    """The ids of the top-level chunks inside the RIFF form, in order."""
    ids = []
    with open(path, "rb") as f:
        data = f.read()
    pos = 12
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4].decode("latin-1")
        size = int.from_bytes(data[pos + 4:pos + 8], "little")
        ids.append(cid)
        pos += 8 + size + (size & 1)
    return ids


def log_lines(path):
    """The transmission lines of a .LOG (header left out)."""
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    lines = text.split("\r\n")
    assert lines[0].startswith("Date"), lines[:2]
    return [l for l in lines[2:] if l]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()
