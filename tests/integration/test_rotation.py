# SPDX-License-Identifier: GPL-3.0-or-later
"""Unattended recording: files rotated at hour boundaries of the audio's own
time, never cutting a transmission, and the oldest of this run's files
deleted, and nothing else, when the disk must keep room."""
import json
import os
import subprocess

from harness import SmallDisk, Workspace, log_lines, sox_info, wave_info


class Rotation(Workspace):
    def test_hourly_rotation_moves_on_between_transmissions(self):
        self.env["TZ"] = "UTC0"
        # The second burst runs across 06:00:00; the next ones are after it.
        feed = self.make_feed("feed.wav", "--seconds", 60, "--bursts", "5:3,27:6,40:2,55:2")
        run = self.record(self.path("rec-%Y%m%d-%H"), "--input", "file:" + feed,
                          "--start", "2026-03-04T05:59:30Z", "--rotate", "hourly")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("now recording into " + self.path("rec-20260304-06.WAV"), run.stderr)
        files = {"rec-20260304-05": ("05:59:35", "05:59:57"), "rec-20260304-06": ("06:00:10", "06:00:25")}
        total = 0
        for stem, times in files.items():
            with self.subTest(stem):
                lines = log_lines(self.path(stem + ".LOG"))
                self.assertEqual([l.split(",")[1].strip() for l in lines], list(times))
                # Each file on its own: readable, positions counted from its start.
                self.assertEqual(lines[0].split(",")[3].strip(), "00:00:00")
                channels, rate, frames = sox_info(self.path(stem + ".WAV"))
                self.assertEqual(frames, wave_info(self.path(stem + ".WAV"))[3])
                logged = sum(float(l.split(",")[2]) for l in lines)
                self.assertAlmostEqual(logged, frames / rate, delta=0.1 * len(lines))
                # Each file's index lists its own transmissions and tiles its data.
                with open(self.path(stem + ".jsonl")) as f:
                    index = [json.loads(l) for l in f]
                self.assertEqual([o["log"] for o in index], lines)
                self.assertEqual(index[0]["offset_frames"], 0)
                self.assertEqual(sum(o["frames"] for o in index), frames)
                total += frames
        self.assertEqual(sorted(f for f in os.listdir(self.dir) if f.startswith("rec-")),
                         sorted(s + e for s in files for e in (".LOG", ".WAV", ".jsonl")))

    def test_a_taken_name_gets_a_number_and_is_never_replaced(self):
        feed = self.make_feed("feed.wav", "--seconds", 4, "--bursts", "1:1")
        with open(self.path("day-20260304.WAV"), "wb") as f:
            f.write(b"yesterday's run")
        for expected in ("day-20260304-1.WAV", "day-20260304-2.WAV"):
            run = self.record(self.path("day-%Y%m%d.WAV"), "--input", "file:" + feed,
                              "--start", "2026-03-04T10:00:00", "--rotate", "daily", "--quiet")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(len(log_lines(self.path(expected[:-4] + ".LOG"))), 1)
        with open(self.path("day-20260304.WAV"), "rb") as f:
            self.assertEqual(f.read(), b"yesterday's run")

    def test_patterns_that_could_match_other_files_are_usage_errors(self):
        for out, text in (("plain.WAV", "needs the time"), ("%Y/day-%d.WAV", "not the folder"),
                          ("day-%a.WAV", "'%a'")):
            with self.subTest(out=out):
                run = self.record(self.path(out), "--input", "demo", "--rotate", "daily")
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(text, run.stderr.splitlines()[0])
        run = self.record(self.path("x.WAV"), "--input", "demo", "--keep-free", "10%")
        self.assertEqual(run.returncode, 2)
        self.assertIn("--rotate", run.stderr.splitlines()[0])


class KeepFree(SmallDisk):
    disk_size = "8m"

    def test_oldest_finished_files_of_this_pattern_go_and_nothing_else(self):
        def make(name, size, age):
            path = os.path.join(self.mount, name)
            with open(path, "wb") as f:
                f.write(b"\0" * size)
            os.utime(path, (1_700_000_000 + age, 1_700_000_000 + age))
            return path

        mb = 1 << 20
        oldest = [make("scan-20260301.WAV", 2 * mb, 1), make("scan-20260301.LOG", 100, 1),
                  make("scan-20260301.jsonl", 100, 1)]
        older = [make("scan-20260302.WAV", 2 * mb, 2), make("scan-20260302.LOG", 100, 2)]
        newer = make("scan-20260303.WAV", mb, 3)
        others = [make("other-20260101.WAV", mb, 0), make("scan-notes.txt", 100, 0),
                  make("scan-2026030.WAV", 100, 0)]
        feed = self.make_feed("feed.wav", "--seconds", 12, "--bursts", "1:2,5:2")
        run = self.record(os.path.join(self.mount, "scan-%Y%m%d.WAV"), "--input", "file:" + feed,
                          "--start", "2026-03-04T10:00:00", "--rotate", "daily", "--keep-free", "5M")
        self.assertEqual(run.returncode, 0, run.stderr)
        for path in oldest + older:
            self.assertFalse(os.path.exists(path), path)
            self.assertIn("deleted " + path, run.stderr)
        for path in [newer] + others:
            self.assertTrue(os.path.exists(path), path)
        st = os.statvfs(self.mount)
        self.assertGreaterEqual(st.f_bavail * st.f_frsize, 5 * mb)
        self.assertEqual(len(log_lines(os.path.join(self.mount, "scan-20260304.LOG"))), 2)

    def test_without_keep_free_nothing_is_deleted(self):
        path = os.path.join(self.mount, "scan-20260301.WAV")
        with open(path, "wb") as f:
            f.write(b"\0" * (3 << 20))
        feed = self.make_feed("feed.wav", "--seconds", 4, "--bursts", "1:1")
        run = self.record(os.path.join(self.mount, "scan-%Y%m%d.WAV"), "--input", "file:" + feed,
                          "--start", "2026-03-04T10:00:00", "--rotate", "daily", "--quiet")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(os.path.exists(path))
