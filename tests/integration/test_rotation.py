# SPDX-License-Identifier: GPL-3.0-or-later
"""Unattended recording: files rotated at hour boundaries of the audio's own
time, never cutting a transmission, and the oldest of this run's files
deleted, and nothing else, when the disk must keep room."""
import fcntl
import json
import os
import subprocess
import time
import wave

from harness import TESSALY, SmallDisk, Workspace, log_lines, read_bytes, sox_info, wave_info

# Hands each file it is given, with its checksum, to the test.
HOOK = """#!/bin/sh
cksum "$1" >> "{out}"
"""


def index_objects(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def frames_of(path):
    with wave.open(path, "rb") as w:
        return w.getnframes()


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

    def test_each_hour_of_a_clock_change_gets_its_own_file(self):
        # The clock goes back from 03:00 CEST to 02:00 CET: the hour from
        # 02:00 is there twice, each time in a file of its own.
        self.env["TZ"] = "Europe/Berlin"
        feed = self.make_feed("feed.wav", "--seconds", 30, "--bursts", "2:2,15:2,25:2")
        run = self.record(self.path("rec-%Y%m%d-%H"), "--input", "file:" + feed,
                          "--start", "2026-10-25T02:59:50+02:00", "--rotate", "hourly")
        self.assertEqual(run.returncode, 0, run.stderr)
        for stem, times in (("rec-20261025-02", ["02:59:52"]), ("rec-20261025-02-1", ["02:00:05", "02:00:15"])):
            with self.subTest(stem):
                lines = log_lines(self.path(stem + ".LOG"))
                self.assertEqual([l.split(",")[1].strip() for l in lines], times)
        self.assertFalse(os.path.exists(self.path("rec-20261025-03.WAV")))

    def test_patterns_that_could_match_other_files_are_usage_errors(self):
        for out, text in (("plain.WAV", "needs the time"), ("%Y/day-%d.WAV", "not the folder"),
                          ("day-%a.WAV", "'%a'")):
            with self.subTest(out=out):
                run = self.record(self.path(out), "--input", "demo", "--rotate", "daily")
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(text, run.stderr.splitlines()[0])
        for args, text in ((["--keep-free", "10%"], "--rotate"), (["--keep-days", "7"], "--rotate"),
                           (["--rotate", "daily", "--keep-days", "0"], "positive number of days"),
                           (["--rotate", "daily", "--keep-days", "a week"], "positive number of days")):
            with self.subTest(args=args):
                run = self.record(self.path("x-%d.WAV"), "--input", "demo", *args)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(text, run.stderr.splitlines()[0])
        self.assertEqual(os.listdir(self.dir), [])


    def test_every_name_a_rotating_run_makes_must_fit_before_anything_is_made(self):
        # (pattern, the name said to be too long): the finished list, whose
        # name holds the pattern itself; the events file of a name taken
        # already ("-1" and on, up to -9999); a folder of --split named by
        # the time.
        cases = (
            ("%%" * 5 + "x" * 227 + "-%m%d.WAV", [], "." + "%%" * 5 + "x" * 227 + "-%m%d.WAV.finished"),
            ("y" * 233 + "-%Y%m%d.WAV", [], "-9999.events.jsonl"),
            ("z-%Y%m%d.WAV", ["--split", self.path("calls/%Y/" + "c" * 256)], "'" + "c" * 256 + "'"),
        )
        for pattern, extra, said in cases:
            with self.subTest(said=said[-30:]):
                run = self.record(self.path(pattern), "--input", "demo", "--rotate", "daily",
                                  "--keep-days", 30, *extra)
                self.assertEqual(run.returncode, 1, run.stderr)
                line = run.stderr.splitlines()[0]
                self.assertIn("too long", line)
                self.assertIn(said, line)
                self.assertEqual(os.listdir(self.dir), [])
        # The longest pattern whose names all fit.
        feed = self.make_feed("feed.wav", "--seconds", 4, "--bursts", "1:1")
        run = self.record(self.path("y" * 228 + "-%Y%m%d.WAV"), "--input", "file:" + feed, "--rotate", "daily",
                          "--start", "2026-03-04T10:00:00", "--alert-open", "0.5")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(os.path.exists(self.path("y" * 228 + "-20260304.events.jsonl")))
        self.assertTrue(os.path.exists(self.path(".%s-%%Y%%m%%d.WAV.finished" % ("y" * 228))))


class RotationWithSplit(SmallDisk):
    disk_size = "24m"

    def test_live_split_after_rotation_equals_a_later_split(self):
        # Transmissions in both hours, the first of the new hour right after
        # the rotation; the files are cut again later from each recording.
        self.env["TZ"] = "UTC0"
        feed = self.make_feed("feed.wav", "--rate", 16000, "--seconds", 40,
                              "--bursts", "2:2,7:4,13:1,17:2,24:3,31:2.5")
        self.old = self.make_feed("old.wav", "--rate", 16000, "--seconds", 66)
        hook = self.path("hook.sh")
        for codec in ("", "ima-adpcm", "mp3-32k"):
            for with_hook in (False, True):
                with self.subTest(codec=codec or "pcm", hook=with_hook):
                    self.check_live_split(feed, codec, hook if with_hook else None)

    def check_live_split(self, feed, codec, hook):
        name = "%s-%s" % (codec or "pcm", "hook" if hook else "plain")
        folder = os.path.join(self.mount, name)
        os.mkdir(folder)
        pattern = os.path.join(folder, "rec-%Y%m%d-%H")
        # Yesterday's 2 MB recording, which the free space asked for needs
        # gone; what this run writes fits in what that gives back.
        run = self.record(pattern, "--input", "file:" + self.old, "--squelch", 0, "--start", "2026-03-03T10:00:00Z",
                          "--rotate", "hourly", "--quiet")
        self.assertEqual(run.returncode, 0, run.stderr)
        st = os.statvfs(self.mount)
        target = st.f_bavail * st.f_frsize + (1 << 20)
        calls = os.path.join(folder, "calls.txt")
        args = ["--input", "file:" + feed, "--start", "2026-03-04T05:59:50Z", "--rotate", "hourly",
                "--keep-free", target, "--split", folder, "--quiet"]
        if codec:
            args += ["--format", codec]
        if hook:
            with open(hook, "w") as f:
                f.write(HOOK.format(out=calls))
            os.chmod(hook, 0o755)
            args += ["--on-transmission", hook]
        run = self.record(pattern, *args)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sorted(l.split()[3] for l in run.stderr.splitlines() if " deleted " in l),
                         sorted(os.path.join(folder, "rec-20260303-10" + e) for e in (".WAV", ".LOG", ".jsonl")))
        stems = ["rec-20260304-05", "rec-20260304-06"]
        later, objects = {}, []
        for stem in stems:
            again = self.path(name + "-" + stem)
            cut = subprocess.run([TESSALY, "split", os.path.join(folder, stem + ".WAV"), "--dir", again],
                                 capture_output=True, text=True, env=self.env, timeout=120)
            self.assertEqual(cut.returncode, 0, cut.stderr)
            later.update({n: os.path.join(again, n) for n in os.listdir(again)})
            objects += index_objects(os.path.join(folder, stem + ".jsonl"))
        live = {n: os.path.join(folder, n) for n in os.listdir(folder)
                if n.endswith((".wav", ".json"))}
        # Each transmission of both files once, nothing else (no copy left
        # visible, no file of the new hour missing).
        self.assertEqual(sorted(live), sorted(later))
        self.assertEqual(len([n for n in live if n.endswith(".wav")]), len(objects))
        self.assertGreaterEqual(len(index_objects(os.path.join(folder, stems[1] + ".jsonl"))), 3)
        for n in sorted(live):
            if n.endswith(".json"):
                with open(live[n]) as a, open(later[n]) as b:
                    self.assertEqual(json.load(a), json.load(b), n)
            elif not codec:
                self.assertEqual(read_bytes(live[n]), read_bytes(later[n]), n)
            elif codec == "ima-adpcm":
                # The live file holds the capture before the codec; the
                # later one the decoded recording: the same frames. An MP3
                # recording's cut depends on the decoder's delay, so its
                # files are compared by name and index object only.
                self.assertEqual(frames_of(live[n]), frames_of(later[n]), n)
        if hook:
            with open(calls) as f:
                handed = sorted(l.split()[2] for l in f.read().splitlines())
            self.assertEqual(handed, sorted(p for n, p in live.items() if n.endswith(".wav")))
            with open(calls) as f:
                for line in f.read().splitlines():
                    crc, size, path = line.split()
                    self.assertEqual(subprocess.run(["cksum", path], capture_output=True, text=True,
                                                    check=True).stdout.split()[:2], [crc, size], path)


class Retention(SmallDisk):
    disk_size = "16m"
    MB = 1 << 20

    def setUp(self):
        super().setUp()
        # 16 kB a second, every frame kept with --squelch 0: just over 1 MiB.
        self.minute = self.make_feed("minute.wav", "--rate", 8000, "--bits", 16, "--seconds", 66)
        self.pattern = os.path.join(self.mount, "scan-%Y%m%d.WAV")

    def in_mount(self, name):
        return os.path.join(self.mount, name)

    def run_day(self, day, *args, feed=None, pattern=None):
        return self.record(pattern or self.pattern, "--input", "file:" + (feed or self.minute), "--squelch", 0,
                           "--start", "2026-03-%02dT10:00:00" % day, "--rotate", "daily", "--quiet", *args)

    def finished_days(self, *days):
        """Recordings this program made and finished for the pattern, 1 MiB each."""
        for day in days:
            run = self.run_day(day)
            self.assertEqual(run.returncode, 0, run.stderr)
        return [[self.in_mount("scan-202603%02d%s" % (d, e)) for e in (".WAV", ".LOG", ".jsonl")] for d in days]

    def fill_to(self, free_bytes):
        st = os.statvfs(self.mount)
        with open(self.in_mount("filler"), "wb") as f:
            f.write(b"\0" * (st.f_bavail * st.f_frsize - free_bytes))

    def free(self):
        st = os.statvfs(self.mount)
        return st.f_bavail * st.f_frsize

    def deleted(self, stderr):
        return [l.split()[3] for l in stderr.splitlines() if l.startswith("tessaly record: deleted ")]

    def test_only_finished_recordings_of_this_pattern_go_oldest_first(self):
        first, locked, third, fourth = self.finished_days(1, 2, 3, 4)
        # Named like recordings of the pattern, but not finished by it: a
        # text file, an hourly recorder's file, a file changed after its end.
        with open(self.in_mount("scan-20260305.WAV"), "w") as f:
            f.write("notes\n" * 1000)
        hourly = self.record(os.path.join(self.mount, "scan-%Y%m%d-%H.WAV"), "--input", "file:" + self.minute,
                             "--squelch", 0, "--start", "2026-03-01T12:00:00", "--rotate", "hourly", "--quiet")
        self.assertEqual(hourly.returncode, 0, hourly.stderr)
        with open(third[1], "ab") as f:
            f.write(b"edited\r\n")
        others = ["scan-20260305.WAV", "scan-20260301-12.WAV", "scan-20260301-12.LOG"]
        target = self.free() + 3 * self.MB // 2
        self.fill_to(self.free() - self.MB // 2)
        # The first is the input of this run; another program writes the second.
        with open(locked[0], "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            run = self.run_day(6, "--keep-free", target, "--duration", 2, feed=first[0])
        self.assertEqual(run.returncode, 0, run.stderr)
        # Said under --quiet, the WAV of each last.
        self.assertEqual(self.deleted(run.stderr), [third[2], third[0], fourth[1], fourth[2], fourth[0]])
        for path in first + locked + [third[1]] + [self.in_mount(n) for n in others]:
            self.assertTrue(os.path.exists(path), path)
        self.assertGreaterEqual(self.free(), target - self.MB // 2)

    def test_retention_acts_before_the_disk_full_stop(self):
        days = self.finished_days(1, 2, 3, 4)
        st = os.statvfs(self.mount)
        self.fill_to(int(st.f_blocks * st.f_frsize * 0.015))
        # 2.4 MB to record on a disk that is already past the stop, with a
        # target below the stop's level: room comes from the oldest files,
        # at the start and then as the recording grows.
        feed = self.make_feed("long.wav", "--rate", 8000, "--bits", 16, "--seconds", 150)
        run = self.run_day(6, "--keep-free", "1%", feed=feed)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("nearly full", run.stderr)
        gone = self.deleted(run.stderr)
        self.assertEqual(gone[:6], [days[0][1], days[0][2], days[0][0], days[1][1], days[1][2], days[1][0]])
        self.assertEqual(frames_of(self.in_mount("scan-20260306.WAV")), 150 * 8000)

    def test_a_target_out_of_reach_is_said_once_and_deletes_nothing(self):
        days = self.finished_days(1, 2)
        feed = self.make_feed("long.wav", "--rate", 8000, "--bits", 16, "--seconds", 150)
        run = self.run_day(6, "--keep-free", "20M", feed=feed)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr.count("--keep-free can't be met"), 1, run.stderr)
        self.assertEqual(self.deleted(run.stderr), [])
        with open(self.in_mount("scan-20260306.events.jsonl")) as f:
            self.assertEqual([json.loads(line)["event"] for line in f], ["retention-short"])
        # A disk filled by something else: each restart says why and
        # stops before it creates a file.
        self.fill_to(self.free() // 200)
        before = sorted(os.listdir(self.mount))
        for _ in range(2):
            run = self.run_day(7, "--keep-free", "50%")
            self.assertEqual(run.returncode, 1, run.stderr)
            self.assertIn("--keep-free can't be met", run.stderr)
            self.assertIn("nearly full", run.stderr)
            self.assertEqual(sorted(os.listdir(self.mount)), before)
        for path in sum(days, []):
            self.assertTrue(os.path.exists(path), path)

    def test_keep_days_deletes_only_what_finished_before_then(self):
        first, second = self.finished_days(1, 2)
        stranger = self.in_mount("scan-20200101.WAV")
        with open(stranger, "wb") as f:
            f.write(b"old")
        os.utime(stranger, (1_500_000_000, 1_500_000_000))
        run = self.run_day(3, "--keep-days", 1)
        self.assertEqual((run.returncode, self.deleted(run.stderr)), (0, []), run.stderr)
        # Everything finished before this run is older than a millionth of a day
        # (86.4 ms) once the clock has passed that much beyond the newest of them;
        # a fast machine starts the next run sooner than that.
        third = [self.in_mount("scan-20260303" + e) for e in (".LOG", ".jsonl", ".WAV")]
        newest = max(os.stat(p).st_mtime for p in first + second + third)
        while time.time() <= newest + 0.0864 + 0.01:
            time.sleep(0.01)
        run = self.run_day(4, "--keep-days", "0.000001")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sorted(self.deleted(run.stderr)), sorted(first + second + third))
        self.assertTrue(os.path.exists(stranger))
        self.assertTrue(os.path.exists(self.in_mount("scan-20260304.WAV")))


    def test_an_events_file_goes_with_its_recording(self):
        # A transmission open for a minute gives each day an event.
        for day in (1, 2):
            run = self.run_day(day, "--alert-open", "10s")
            self.assertEqual(run.returncode, 0, run.stderr)
        first = [self.in_mount("scan-20260301" + e) for e in (".LOG", ".jsonl", ".events.jsonl", ".WAV")]
        self.assertEqual([e["event"] for e in index_objects(first[2])], ["open-too-long"])
        run = self.run_day(3, "--keep-free", self.free() + self.MB // 2, "--duration", 2)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.deleted(run.stderr), first)
        # The day's name, free again, starts an events file of its own.
        run = self.run_day(1, "--alert-open", "10s")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(os.path.exists(first[3]))
        self.assertEqual(len(index_objects(first[2])), 1)

    def test_split_files_go_with_their_recording_and_no_sooner(self):
        # Three calls a day, one of them a kerchunk that --split leaves out;
        # each day's calls in a folder of their own, made as needed.
        feed = self.make_feed("calls.wav", "--rate", 8000, "--seconds", 30, "--bursts", "2:3,10:0.3,20:4")
        calls = os.path.join(self.mount, "calls")

        def run_day(day, *args):
            return self.record(self.pattern, "--input", "file:" + feed, "--start", "2026-03-%02dT10:00:00" % day,
                               "--rotate", "daily", "--quiet", "--split", os.path.join(calls, "%Y", "%m", "%d"),
                               "--split-min-duration", 2, *args)

        def folder(day):
            return os.path.join(calls, "2026", "03", "%02d" % day)

        for day in (1, 2):
            run = run_day(day)
            self.assertEqual(run.returncode, 0, run.stderr)
        made = {day: sorted(os.listdir(folder(day))) for day in (1, 2)}
        objects = index_objects(self.in_mount("scan-20260301.jsonl"))
        self.assertEqual(len(objects), 3)
        self.assertEqual(len(made[1]), 2 * len([o for o in objects if o["frames"] >= 2 * 8000]))
        self.assertEqual(len(made[1]), 4)
        # Named as the split names its files, but put there by hand.
        stranger = os.path.join(folder(1), "20260301-235959.wav")
        with open(stranger, "wb") as f:
            f.write(b"mine")
        run = run_day(3, "--keep-free", self.free() + 100 * 1024, "--duration", 2)
        self.assertEqual(run.returncode, 0, run.stderr)
        stems = sorted({n[:-5] if n.endswith(".json") else n[:-4] for n in made[1]})
        self.assertEqual(self.deleted(run.stderr),
                         [os.path.join(folder(1), s + e) for s in stems for e in (".wav", ".json")] +
                         [self.in_mount("scan-20260301" + e) for e in (".LOG", ".jsonl", ".WAV")])
        self.assertEqual(os.listdir(folder(1)), [os.path.basename(stranger)])
        self.assertEqual(sorted(os.listdir(folder(2))), made[2])


class LiveSplitFolders(Workspace):
    def test_kerchunks_get_no_split_file_and_no_hook_run(self):
        feed = self.make_feed("feed.wav", "--rate", 8000, "--seconds", 12, "--bursts", "1:2,5:0.2,8:2")
        handed = self.path("handed.txt")
        hook = self.program("hook", f'echo "$1" >> "{handed}"\n')
        run = self.record(self.path("rec.WAV"), "--input", "file:" + feed, "--start", "2026-03-04T05:06:07",
                          "--split", self.path("calls"), "--split-min-duration", 1.5, "--on-transmission", hook)
        self.assertEqual(run.returncode, 0, run.stderr)
        objects = index_objects(self.path("rec.jsonl"))
        self.assertEqual(len(log_lines(self.path("rec.LOG"))), 3)
        self.assertEqual([o["frames"] >= 1.5 * 8000 for o in objects], [True, False, True])
        audio = sorted(os.path.join(self.path("calls"), n) for n in os.listdir(self.path("calls"))
                       if n.endswith(".wav"))
        self.assertEqual(len(audio), 2)
        with open(handed) as f:
            self.assertEqual(sorted(f.read().splitlines()), audio)

    def test_owed_runs_in_dated_folders_are_taken_up_again(self):
        # The spool lies where the dated folders begin and names files below it.
        root = self.path("calls")
        dated = os.path.join(root, "2026", "03", "04")
        os.makedirs(dated)
        owed = os.path.join(dated, "20260304-000000.wav")
        for path in (owed, owed[:-4] + ".json", self.path("secret.wav")):
            with open(path, "w") as f:
                f.write("{}")
        with open(os.path.join(root, ".tessaly-hooks.jsonl"), "w") as f:
            for name in ("2026/03/04/20260304-000000.wav", "2026/../../secret.wav", "/" + self.path("secret.wav")):
                f.write(json.dumps({"file": name, "object": "{}"}) + "\n")
        feed = self.make_feed("feed.wav", "--seconds", 6, "--bursts", "1:1,4:1")
        handed = self.path("handed.txt")
        hook = self.program("hook", f'echo "$1" >> "{handed}"\n')
        run = self.record(self.path("rec.WAV"), "--input", "file:" + feed, "--start", "2026-03-04T05:06:07",
                          "--split", os.path.join(root, "%Y", "%m", "%d"), "--on-transmission", hook)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr.count("queued again"), 1, run.stderr)
        with open(handed) as f:
            self.assertEqual(sorted(f.read().splitlines()),
                             [os.path.join(dated, n) for n in sorted(os.listdir(dated)) if n.endswith(".wav")])

    def test_split_options_are_checked_before_anything_is_made(self):
        for args, text in ((["--split", "c", "--split-min-duration", "0x10"], "--split-min-duration needs"),
                           (["--split", "c", "--split-min-duration", "1e1"], "--split-min-duration needs"),
                           (["--split", "c", "--split-min-duration", "-1"], "--split-min-duration needs"),
                           (["--split-min-duration", "2"], "--split-min-duration needs --split DIR"),
                           (["--split", "calls/%Y/%a"], "'%a'")):
            with self.subTest(args=args):
                run = self.record(self.path("rec.WAV"), "--input", "demo", *args)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(text, run.stderr.splitlines()[0])
                self.assertEqual(os.listdir(self.dir), [])


class KeepFree(SmallDisk):
    disk_size = "8m"

    def test_without_keep_free_nothing_is_deleted(self):
        path = os.path.join(self.mount, "scan-20260301.WAV")
        with open(path, "wb") as f:
            f.write(b"\0" * (3 << 20))
        feed = self.make_feed("feed.wav", "--seconds", 4, "--bursts", "1:1")
        run = self.record(os.path.join(self.mount, "scan-%Y%m%d.WAV"), "--input", "file:" + feed,
                          "--start", "2026-03-04T10:00:00", "--rotate", "daily", "--quiet")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(os.path.exists(path))
