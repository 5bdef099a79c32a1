# SPDX-License-Identifier: GPL-3.0-or-later
"""Retention's own choices: which finished recordings --keep-free deletes
(the oldest by their finish, just enough of them) and the finished list it
trusts, written whole and synced before it takes the old one's place."""
import os
import re
import shutil
import subprocess
import time
import unittest

from harness import TESSALY, SmallDisk, Workspace

MB = 1 << 20


class KeepFreeOrder(SmallDisk):
    disk_size = "16m"

    def setUp(self):
        super().setUp()
        # 16 kB a second, every frame kept with --squelch 0: just over 1 MiB.
        self.minute = self.make_feed("minute.wav", "--rate", 8000, "--bits", 16, "--seconds", 66)
        self.pattern = os.path.join(self.mount, "scan-%Y%m%d.WAV")

    def run_day(self, day, *args):
        return self.record(self.pattern, "--input", "file:" + self.minute, "--squelch", 0, "--start",
                           "2026-03-%02dT10:00:00" % day, "--rotate", "daily", "--quiet", *args)

    def files_of(self, day):
        """A recording's files in the order retention deletes them, the WAV last."""
        return [os.path.join(self.mount, "scan-202603%02d%s" % (day, e)) for e in (".LOG", ".jsonl", ".WAV")]

    def free(self):
        st = os.statvfs(self.mount)
        return st.f_bavail * st.f_frsize

    def test_the_earliest_finished_go_first_and_only_as_many_as_needed(self):
        # Finished in another order than their names', each in a second of
        # its own, so that neither the names nor the sub-second part decide.
        order = (3, 1, 4, 2)
        for day in order:
            run = self.run_day(day)
            self.assertEqual(run.returncode, 0, run.stderr)
            finished = int(os.stat(self.files_of(day)[2]).st_mtime)
            while time.time() < finished + 1.01:
                time.sleep(0.01)
        # 1.5 MiB to find: one recording is not enough, two are.
        target = self.free() + MB
        with open(os.path.join(self.mount, "filler"), "wb") as f:
            f.write(b"\0" * (MB // 2))
        run = self.run_day(6, "--keep-free", target, "--duration", 2)
        self.assertEqual(run.returncode, 0, run.stderr)
        deleted = [l.split()[3] for l in run.stderr.splitlines() if l.startswith("tessaly record: deleted ")]
        self.assertEqual(deleted, self.files_of(3) + self.files_of(1))
        for day in (4, 2):
            for path in self.files_of(day):
                self.assertTrue(os.path.exists(path), path)
        self.assertGreaterEqual(self.free(), target - 64 * 1024)


class FinishedListOnDisk(Workspace):
    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_the_list_is_synced_before_it_replaces_the_old_one(self):
        feed = self.make_feed("in.wav", "--rate", 8000, "--seconds", 3, "--bursts", "0.5:1")
        pattern = self.path("scan-%Y%m%d.WAV")
        trace = self.path("trace")
        # The leak checker of a sanitizer build cannot run under a tracer.
        env = dict(self.env, ASAN_OPTIONS=(self.env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":"))
        for day in (1, 2):
            done = subprocess.run(["strace", "-f", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                                   "-o", trace, TESSALY, "record", pattern, "--input", "file:" + feed, "--start",
                                   "2026-03-%02dT10:00:00" % day, "--rotate", "daily", "--quiet"],
                                  capture_output=True, text=True, env=env, cwd=self.dir)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(trace) as f:
                lines = f.read().splitlines()
            # Whatever the temporary is called, it is renamed over the list.
            listed = re.escape(self.path(".scan-%Y%m%d.WAV.finished"))
            renames = [i for i, l in enumerate(lines) if re.search(r"rename.*\"([^\"]+)\".*\"%s\"" % listed, l)]
            self.assertEqual(len(renames), 1, lines)
            temporary = re.search(r"rename\w*\((?:\w+, )?\"([^\"]+)\"", lines[renames[0]]).group(1)
            synced = [i for i, l in enumerate(lines) if re.search(r"f(data)?sync\(\d+<%s>" % re.escape(temporary), l)]
            self.assertTrue(synced and synced[0] < renames[0], lines)


if __name__ == "__main__":
    unittest.main()
