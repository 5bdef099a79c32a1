# SPDX-License-Identifier: GPL-3.0-or-later
"""Shared helpers for the integration tests: where the built programs are,
an isolated settings folder per run, programs run in the background with
their output collected, waits for events, and independent readers of our
files."""
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import wave

BUILD = os.environ.get("TESSALY_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
TESSALY = os.path.join(BUILD, "tessaly")
MAKE_FEED = os.path.join(BUILD, "make_feed")

# How long anything a test waits for may take before the run is called
# stuck. A safety net, never a wait: tests wait for events (a file grew, a
# line was printed). Generous, for a loaded machine and a sanitizer build.
PATIENCE_S = 300
# How often a wait looks again; short, so that waiting on a file's growth
# stops close to where it was reached.
POLL_S = 0.01


class Running:
    """A program started in the background. Its stdout and stderr are read
    line by line as they come, so a test can wait for a line, and a full pipe
    never stalls the program."""

    def __init__(self, args, **popen):
        self.proc = subprocess.Popen(list(map(str, args)), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, **popen)
        self._lock = threading.Lock()
        self._out, self._err = [], []
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self._out), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self._err), daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, lines):
        for raw in stream:
            with self._lock:
                lines.append(raw.decode("utf-8", "replace"))
        stream.close()

    @property
    def stdout_lines(self):
        """The lines printed to stdout so far, without their ends."""
        with self._lock:
            return [l.rstrip("\r\n") for l in self._out]

    @property
    def stderr(self):
        with self._lock:
            return "".join(self._err)

    @property
    def stdout(self):
        with self._lock:
            return "".join(self._out)

    def running(self):
        return self.proc.poll() is None

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def finish(self, timeout=PATIENCE_S):
        """Waits for the program to end; (exit code, stdout, stderr)."""
        code = self.proc.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout)
        return code, self.stdout, self.stderr

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.finish()


class Workspace(unittest.TestCase):
    """A temporary folder that is also the settings home and the current
    directory of the programs run from it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tessaly-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
        # Whatever else the programs (or Qt) would keep for the user goes to
        # folders of this test too, outside self.dir, whose listing tests read.
        private = tempfile.mkdtemp(prefix="tessaly-home-")
        self.addCleanup(shutil.rmtree, private, True)
        for name in ("HOME", "TMPDIR", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
            folder = os.path.join(private, name.lower())
            os.mkdir(folder, 0o700)
            self.env[name] = folder

    def path(self, name):
        return os.path.join(self.dir, name)

    def program(self, name, body):
        """A shell script here, ready to run."""
        path = self.path(name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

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

    def wait_for(self, done, timeout=PATIENCE_S, what=None, running=None):
        """Waits until done() is true. With running given, a program that
        ends first fails the wait at once, with what it said."""
        end = time.monotonic() + timeout
        while True:
            if done():
                return
            if running is not None and not running.running() and not done():
                code, _, stderr = running.finish()
                self.fail(f"the program ended (exit {code}) before {what or 'the awaited event'}: {stderr}")
            if time.monotonic() > end:
                self.fail(f"timed out waiting for {what or 'an event'}")
            time.sleep(POLL_S)

    def wait_for_size(self, path, size, running=None):
        """Waits until the file at path holds at least size bytes."""
        self.wait_for(lambda: file_size(path) >= size, what=f"{path} to reach {size} bytes", running=running)

    def spawn(self, *args, **popen):
        """Runs the command (the program's own name first) in the background
        from self.dir; it is killed when the test ends still running."""
        running = Running(args, env=popen.pop("env", self.env), cwd=popen.pop("cwd", self.dir), **popen)
        self.addCleanup(running.kill)
        return running

    def start_record(self, out, *args):
        return self.spawn(TESSALY, "record", out, *args)

    def record(self, out, *args, timeout=PATIENCE_S, **kw):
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

    def fill(self):
        """Takes every byte left on the disk, in one go; returns the filler's path."""
        filler = os.path.join(self.mount, "filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        return filler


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


def file_size(path):
    """The file's length; -1 while it does not exist."""
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return -1


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()
