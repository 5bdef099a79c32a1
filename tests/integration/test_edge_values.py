# SPDX-License-Identifier: GPL-3.0-or-later
"""Values at the edges of what `record` takes: durations of less than a frame
or of no sane length, names the file system would refuse, times past the
year 9999, paths that are not UTF-8, links at the output's names, and the
recording file taken away under a running recording."""
import json
import os
import subprocess

from harness import TESSALY, Workspace, log_lines, read_bytes, wave_info
from test_source_time import with_bext

HEADER_BYTES = 46       # RIFF, fmt (18-byte PCM record) and data headers
STAGING_BYTES = 32768   # the file receives audio in blocks of this size
ZONE = "CET-1"          # UTC+1 without daylight saving, needing no zone files


class Edges(Workspace):
    def setUp(self):
        super().setUp()
        self.env["TZ"] = ZONE

    def assertRefused(self, args, out="x.WAV", code=1, one_line=True):
        """Runs record and checks that it is refused with `code` and one line
        (usage errors add the pointer to the help after it), making nothing.
        Returns that line."""
        before = sorted(os.listdir(self.dir))
        run = self.record(self.path(out), *args)
        lines = [l for l in run.stderr.splitlines() if l.strip()]
        self.assertEqual(run.returncode, code, run.stderr)
        if one_line:
            self.assertEqual(lines[1:], ["Try 'tessaly record --help'."] if code == 2 else [], run.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), before, run.stderr)
        return lines[0]


class Durations(Edges):
    def test_what_is_not_one_frame_to_a_year_is_a_usage_error(self):
        feed = self.make_feed("feed.wav", "--rate", 8000, "--seconds", 2)
        # 0.00006 s is 0.48 of a frame at 8000 Hz; a year is 31622400 s.
        for n, value in enumerate(("0", "-1", "1e-9", "0.00006", "inf", "-inf", "nan", "1e308", "1.2e15",
                                   "31622401", "abc", "1s", "")):
            with self.subTest(value=value):
                line = self.assertRefused(["--input", "file:" + feed, "--duration", value], f"d{n}.WAV", code=2)
                self.assertIn("--duration", line)

    def test_duration_rounds_to_the_nearest_frame(self):
        # (rate, seconds, frames): S x rate is 11025.55, 13611.02 and 0.8, so
        # cutting, rounding up and rounding each give another count for one of them.
        cases = ((11025, "1.00005", 11026), (11025, "1.23456", 13611), (8000, "0.0001", 1))
        for rate, seconds, frames in cases:
            with self.subTest(seconds=seconds):
                feed = self.make_feed(f"feed{rate}.wav", "--rate", rate, "--seconds", 2)
                out = self.path("d.WAV")
                run = self.record(out, "--input", "file:" + feed, "--duration", seconds, "--squelch", 0,
                                  "--pip", 0, "--anticlip", 0, "--overwrite")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(wave_info(out)[3], frames)
                self.assertIn("stopped after --duration " + seconds, run.stderr.splitlines()[-1])

    def test_rotate_given_twice_is_a_usage_error(self):
        line = self.assertRefused(["--input", "demo", "--rotate", "daily", "--rotate", "hourly"], "r-%Y%m%d.WAV",
                                  code=2)
        self.assertIn("--rotate", line)


class NameLimits(Edges):
    def test_every_derived_name_must_fit_before_anything_is_made(self):
        feed = self.make_feed("feed.wav", "--seconds", 2, "--bursts", "0.5:0.5")
        deep = self.dir + "/" + "d" * 200
        while len(deep) < 4096 - 40:
            deep += "/" + "d" * 200
        # (name length with ".WAV", extra options, the name said as too long)
        cases = (
            (255, [], "x" * 251 + ".jsonl"),   # the recording and its log fit, the index does not
            (247, [], "x" * 243 + ".events.jsonl"),
            (100, ["--split", deep], deep),
        )
        for length, extra, said in cases:
            with self.subTest(length=length, extra=bool(extra)):
                line = self.assertRefused(["--input", "file:" + feed, *extra], "x" * (length - 4) + ".WAV")
                self.assertIn("'" + said + "'", line)
                self.assertIn("too long", line)
        with self.subTest("the longest that fits"):
            out = "x" * 242 + ".WAV"
            run = self.record(self.path(out), "--input", "file:" + feed)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(len(read_bytes(self.path(out[:-4] + ".jsonl")).splitlines()), 1)


class YearLimit(Edges):
    def test_a_recording_that_would_end_after_9999_is_refused(self):
        feed = self.make_feed("feed.wav", "--seconds", 4, "--bursts", "1:1")
        bext = self.make_feed("bext.wav", "--seconds", 4, "--bursts", "1:1")
        with_bext(bext, "9999-12-31", "23:59:59")
        cases = (
            ("local", feed, ["--start", "9999-12-31T23:59:59"]),
            ("UTC past it", feed, ["--start", "9999-12-31T23:59:59-05:00"]),
            ("local past it", feed, ["--start", "9999-12-31T23:59:57Z"]),   # 10000-01-01 00:59:57 here
            ("bext", bext, []),
            ("--duration past it", feed, ["--start", "9999-12-31T23:59:58", "--duration", 2.1]),
        )
        for name, path, args in cases:
            with self.subTest(name):
                self.assertIn("would end after 9999-12-31",
                              self.assertRefused(["--input", "file:" + path, *args], name.replace(" ", "_") + ".WAV"))
        with self.subTest("the window"):
            runtime = self.path("run")
            os.mkdir(runtime, 0o700)
            env = dict(self.env, XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="offscreen")
            run = subprocess.run([TESSALY, "--input", "file:" + bext], capture_output=True, text=True, env=env,
                                 cwd=self.dir, timeout=60)
            os.rmdir(runtime)
            self.assertEqual(run.returncode, 1, run.stderr)
            self.assertIn("would end after 9999-12-31", run.stderr)
        with self.subTest("the last seconds of 9999 are written and split"):
            out = self.path("last.WAV")
            run = self.record(out, "--input", "file:" + feed, "--start", "9999-12-31T22:59:55Z")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual([l.split(",")[1].strip() for l in log_lines(self.path("last.LOG"))], ["23:59:56"])
            split = subprocess.run([TESSALY, "split", out], capture_output=True, text=True, env=self.env)
            self.assertEqual(split.returncode, 0, split.stderr)
            self.assertEqual(sorted(os.listdir(self.path("last"))), ["99991231-235956.json", "99991231-235956.wav"])
        with self.subTest("--duration ends it within 9999"):
            run = self.record(self.path("short.WAV"), "--input", "file:" + feed, "--start", "9999-12-31T23:59:58",
                              "--duration", 2)
            self.assertEqual(run.returncode, 0, run.stderr)

    def test_a_leap_second_is_read_alike_from_start_and_bext(self):
        feed = self.make_feed("feed.wav", "--seconds", 4, "--bursts", "1:1")
        bext = self.make_feed("bext.wav", "--seconds", 4, "--bursts", "1:1")
        with_bext(bext, "2016-12-31", "23:59:60")
        lines = {}
        for name, path, args in (("start", feed, ["--start", "2016-12-31T23:59:60"]), ("bext", bext, [])):
            run = self.record(self.path(name + ".WAV"), "--input", "file:" + path, *args)
            self.assertEqual(run.returncode, 0, run.stderr)
            lines[name] = [l.split(",")[:2] for l in log_lines(self.path(name + ".LOG"))]
        self.assertEqual(lines["start"], [["2017/01/01", "   00:00:01"]])
        self.assertEqual(lines["bext"], lines["start"])


class IndexText(Edges):
    def test_a_path_that_is_not_utf8_gives_an_index_every_json_reader_takes(self):
        feed = os.fsencode(self.dir) + b"/feed\xff.wav"
        os.rename(self.make_feed("plain.wav", "--seconds", 3, "--bursts", "1:1"), feed)
        out = self.path("rec.WAV")
        run = subprocess.run([TESSALY, "record", out, "--input", b"file:" + feed, "--split", "calls"],
                             capture_output=True, env=self.env, cwd=self.dir)
        self.assertEqual(run.returncode, 0, run.stderr)
        raw = read_bytes(self.path("rec.jsonl"))
        objects = [json.loads(line) for line in raw.decode("utf-8").splitlines()]   # strict UTF-8
        self.assertEqual(len(objects), 1)
        self.assertEqual(objects[0]["source"], "file:" + self.dir + "/feed\ufffd.wav")
        # The live split's .json beside each file is the same object.
        described = [n for n in os.listdir(self.path("calls")) if n.endswith(".json")]
        self.assertEqual(len(described), 1)
        self.assertEqual(json.loads(read_bytes(self.path("calls/" + described[0])).decode("utf-8")), objects[0])
        jq = subprocess.run(["jq", "-r", ".source"], input=raw, capture_output=True)
        self.assertEqual(jq.returncode, 0, jq.stderr)
        self.assertEqual(jq.stdout.decode("utf-8").strip(), objects[0]["source"])


class Links(Edges):
    def test_overwrite_replaces_links_never_what_they_lead_to(self):
        feed = self.make_feed("feed.wav", "--seconds", 3, "--bursts", "1:1")
        os.mkdir(self.path("keep"))
        for ext in ("WAV", "LOG", "jsonl"):
            with open(self.path("keep/precious." + ext), "w") as f:
                f.write("precious " + ext)
            os.symlink(self.path("keep/precious." + ext), self.path("rec." + ext))
        run = self.record(self.path("rec.WAV"), "--input", "file:" + feed, "--overwrite")
        self.assertEqual(run.returncode, 0, run.stderr)
        for ext in ("WAV", "LOG", "jsonl"):
            with self.subTest(ext):
                self.assertEqual(read_bytes(self.path("keep/precious." + ext)), b"precious " + ext.encode())
                self.assertFalse(os.path.islink(self.path("rec." + ext)))
        self.assertEqual(wave_info(self.path("rec.WAV"))[0], 1)
        self.assertEqual(len(log_lines(self.path("rec.LOG"))), 1)
        self.assertEqual(len([json.loads(l) for l in read_bytes(self.path("rec.jsonl")).splitlines()]), 1)

    def test_a_link_to_nothing_is_a_taken_name(self):
        feed = self.make_feed("feed.wav", "--seconds", 3, "--bursts", "1:1")
        os.symlink(self.path("elsewhere/index"), self.path("rec.jsonl"))
        os.mkdir(self.path("elsewhere"))
        line = self.assertRefused(["--input", "file:" + feed], "rec.WAV")
        self.assertIn("rec.jsonl", line)
        self.assertIn("--overwrite", line)
        self.assertEqual(os.listdir(self.path("elsewhere")), [])
        self.assertFalse(os.path.exists(self.path("rec.WAV")))
        run = self.record(self.path("rec.WAV"), "--input", "file:" + feed, "--overwrite")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(os.listdir(self.path("elsewhere")), [])
        self.assertFalse(os.path.islink(self.path("rec.jsonl")))


class RecordingTakenAway(Edges):
    def test_recording_file_deleted_while_recording_is_a_failed_write(self):
        feed = self.make_feed("in.wav", "--rate", 48000, "--channels", 2, "--bits", 16, "--seconds", 30)
        out = self.path("rec.WAV")
        proc = subprocess.Popen([TESSALY, "record", out, "--input", "file:" + feed, "--realtime", "--quiet",
                                 "--squelch", "0"],
                                env=self.env, cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True)
        self.addCleanup(proc.kill)
        # Once a block is in the file, the file goes; the next block has nowhere to go.
        self.wait_for(lambda: os.path.exists(out) and os.path.getsize(out) > HEADER_BYTES + STAGING_BYTES)
        os.remove(out)
        _, stderr = proc.communicate(timeout=60)
        self.assertIn("tessaly record: can't write '%s': No such file or directory" % out, stderr)
        self.assertEqual(proc.returncode, 1, stderr)
