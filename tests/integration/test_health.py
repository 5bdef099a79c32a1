# SPDX-License-Identifier: GPL-3.0-or-later
"""Health of an unattended recording: a failed input is an error, and the
alerts (silence, a stuck squelch, a dead input) are said on stderr, written
to NAME.events.jsonl and handed to the --on-event program."""
import json
import math
import os
import random
import struct
import subprocess
import wave

from harness import TESSALY, SmallDisk, Workspace, log_lines

START = "2026-03-04T05:06:07Z"
RATE = 8000


def write_feed(path, pieces, rate=RATE, channels=1):
    """16-bit PCM from (kind, seconds) pieces: "noise" (quiet, never
    constant), "zero" (digital silence) or "tone" (a loud burst)."""
    rng = random.Random(7)
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        for kind, seconds in pieces:
            frames = int(seconds * rate)
            if kind == "zero":
                samples = [0] * frames
            elif kind == "noise":
                samples = [rng.randint(-40, 40) for _ in range(frames)]
            else:
                samples = [int(12000 * math.sin(2 * math.pi * 700 * i / rate)) for i in range(frames)]
            w.writeframes(b"".join(struct.pack("<h", s) * channels for s in samples))


def events(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


class Alerts(Workspace):
    def setUp(self):
        super().setUp()
        self.env["TZ"] = "UTC"
        self.hook_out = self.path("hook.out")
        self.hook = self.path("on-event")
        with open(self.hook, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s %s\\n" "$TESSALY_EVENT" "$TESSALY_EVENT_JSON" >> "{self.hook_out}"\n')
        os.chmod(self.hook, 0o755)

    def test_each_alert_is_said_once_per_stretch_in_the_audios_time(self):
        feed = self.path("feed.wav")
        # 0-5 quiet, 5-6 a call, 6-30 quiet, 30-50 dead, 50-90 a call that
        # never ends (a stuck squelch), 90-100 quiet.
        write_feed(feed, [("noise", 5), ("tone", 1), ("noise", 24), ("zero", 20), ("tone", 40), ("noise", 10)])
        run = self.record(self.path("rec.WAV"), "--input", "file:" + feed, "--start", START, "--quiet",
                          "--alert-silence", "20s", "--alert-dead", "0.25m", "--alert-open", "30",
                          "--on-event", self.hook)
        self.assertEqual(run.returncode, 0, run.stderr)
        got = events(self.path("rec.events.jsonl"))
        self.assertEqual([e["event"] for e in got], ["silence", "input-dead", "open-too-long"], got)
        # Raised at the buffer that passes each limit: 6+20 s (and the
        # squelch's hang time), 30+15 s, 50+30 s.
        for event, second in zip(got, (26, 45, 80)):
            self.assertRegex(event["time"], rf"^2026-03-04T05:0[67]:\d\d\.\d{{3}}\+00:00$")
            minute, sec = int(event["time"][14:16]), float(event["time"][17:23])
            offset = (minute - 6) * 60 + sec - 7
            self.assertGreaterEqual(offset, second - 0.5)   # from the buffer where it began
            self.assertLess(offset, second + 3, event)
        self.assertIn("stuck", got[2]["detail"])
        # Each names its recording and input, for a program that hears from several.
        self.assertEqual({(e["recording"], e["source"]) for e in got}, {(self.path("rec.WAV"), "file:" + feed)})
        # Said on stderr although --quiet, and each handed to the program.
        for name in ("silence", "input-dead", "open-too-long"):
            self.assertIn(f"tessaly record: {name}: ", run.stderr)
        with open(self.hook_out) as f:
            runs = [line.split(" ", 1) for line in f.read().splitlines()]
        self.assertEqual(sorted(name for name, _ in runs), sorted(e["event"] for e in got))
        for name, text in runs:
            self.assertEqual(json.loads(text)["event"], name)
        self.assertEqual(len(log_lines(self.path("rec.LOG"))), 2)

    def test_an_event_goes_beside_the_file_being_recorded_when_it_happens(self):
        feed = self.path("feed.wav")
        write_feed(feed, [("noise", 5), ("tone", 1), ("noise", 40)])
        run = self.record(self.path("rec-%H.WAV"), "--input", "file:" + feed, "--start", "2026-03-04T05:59:50Z",
                          "--rotate", "hourly", "--alert-silence", "20s")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(os.path.exists(self.path("rec-05.WAV")), os.listdir(self.dir))
        self.assertFalse(os.path.exists(self.path("rec-05.events.jsonl")))
        got = events(self.path("rec-06.events.jsonl"))
        self.assertEqual([e["event"] for e in got], ["silence"])
        self.assertTrue(got[0]["time"].startswith("2026-03-04T06:00:"), got)

    def test_an_events_path_that_is_no_regular_file_is_said_once_and_holds_nothing_up(self):
        feed = self.path("feed.wav")
        write_feed(feed, [("noise", 30)])
        os.mkfifo(self.path("rec.events.jsonl"))   # nobody reads it
        run = self.record(self.path("rec.WAV"), "--input", "file:" + feed, "--start", START, "--quiet",
                          "--alert-silence", "5s", timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("tessaly record: silence: ", run.stderr)
        self.assertEqual(run.stderr.count("can't write '%s'" % self.path("rec.events.jsonl")), 1, run.stderr)

    def test_durations_that_make_no_sense_are_usage_errors(self):
        for option, value in [("--alert-silence", "0"), ("--alert-silence", "-5"), ("--alert-open", "10x"),
                              ("--alert-dead", "inf"), ("--alert-dead", "m"), ("--alert-open", "1e3")]:
            with self.subTest(option=option, value=value):
                run = self.record(self.path("rec.WAV"), "--input", "demo", option, value)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(option + " needs a duration", run.stderr)
                self.assertFalse(os.path.exists(self.path("rec.WAV")))


class InputFailure(Workspace):
    def test_a_file_that_fails_while_read_ends_the_recording_with_an_error(self):
        # Read at its own pace, the file is read a megabyte at a time; cut
        # short after the first transmission, the next read finds it gone.
        feed = self.path("feed.wav")
        rate = 48000
        write_feed(feed, [("noise", 0.5), ("tone", 1), ("noise", 20)], rate=rate, channels=2)
        proc = subprocess.Popen([TESSALY, "record", self.path("rec.WAV"), "--input", "file:" + feed, "--start",
                                 START, "--realtime", "--quiet", "--on-event", "/bin/true"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env,
                                cwd=self.dir)
        try:
            first = proc.stdout.readline()   # the first transmission's log line
            self.assertTrue(first, "no transmission before the file was cut")
            os.truncate(feed, 44 + 4 * rate)
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn("tessaly record: input-failed: the input file ended", err)
        self.assertIn("shrank while being read", err)
        got = events(self.path("rec.events.jsonl"))
        self.assertEqual([e["event"] for e in got], ["input-failed"])
        # What was recorded stays: a whole file with the transmission.
        with wave.open(self.path("rec.WAV"), "rb") as w:
            self.assertGreater(w.getnframes(), rate // 2)
        self.assertEqual(len(log_lines(self.path("rec.LOG"))), 1)

    def test_the_summary_says_the_input_failed(self):
        feed = self.path("feed.wav")
        write_feed(feed, [("noise", 0.5), ("tone", 1), ("noise", 20)], rate=48000, channels=2)
        proc = subprocess.Popen([TESSALY, "record", self.path("rec.WAV"), "--input", "file:" + feed, "--start",
                                 START, "--realtime"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env,
                                cwd=self.dir)
        try:
            self.assertTrue(proc.stdout.readline())
            os.truncate(feed, 44)
            _, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 1, err)
        summary = [line for line in err.splitlines() if "transmission" in line and "kept" in line]
        self.assertEqual(len(summary), 1, err)
        self.assertIn("stopped: the input failed: the input file ended", summary[0])


class DiskPaused(SmallDisk):
    disk_size = "16m"

    def test_the_disk_full_guard_is_a_health_event(self):
        feed = self.make_feed("in.wav", "--rate", 48000, "--channels", 2, "--bits", 16, "--seconds", 100)
        out = os.path.join(self.mount, "rec.WAV")
        said = self.path("said")
        hook = self.path("on-event")
        with open(hook, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$TESSALY_EVENT" >> "{said}"\n')
        os.chmod(hook, 0o755)
        run = self.record(out, "--input", "file:" + feed, "--squelch", 0, "--quiet", "--on-event", hook)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("tessaly record: disk-paused: Recording paused. Disk nearly full.", run.stderr)
        got = events(os.path.join(self.mount, "rec.events.jsonl"))
        self.assertEqual([(e["event"], e["detail"]) for e in got],
                         [("disk-paused", "Recording paused. Disk nearly full.")])
        with open(said) as f:
            self.assertEqual(f.read(), "disk-paused\n")
