# SPDX-License-Identifier: GPL-3.0-or-later
"""The headless record command on generated feeds, checked with sox and
Python's wave module."""
import os
import re
import signal
import subprocess
import unittest

from harness import SmallDisk, TESSALY, Workspace, chunk_ids, log_lines, sox_info, wave_info

RATES = (8000, 11025, 22050, 32000, 44100, 48000)
LINE = re.compile(r"^\d{4}/\d\d/\d\d,   \d\d:\d\d:\d\d,    \d{6}\.\d,    \d\d:\d\d:\d\d(   Left|   Right)?$")
# Bursts (start, length) in seconds, each followed by more than the 1 s hang.
BURSTS = ((1.0, 2.0), (5.5, 1.5), (9.0, 3.0))
HANG_S = 1.0
PREROLL_S = 0.03


class RecordFormats(Workspace):
    def test_every_capture_format_gives_a_readable_file_with_one_line_per_burst(self):
        bursts = ",".join(f"{s}:{l}" for s, l in BURSTS)
        for rate in RATES:
            for channels in (1, 2):
                for bits in (8, 16):
                    with self.subTest(rate=rate, channels=channels, bits=bits):
                        name = f"in-{rate}-{channels}-{bits}"
                        feed = self.make_feed(name + ".wav", "--rate", rate, "--channels", channels,
                                              "--bits", bits, "--seconds", 14, "--bursts", bursts)
                        out = self.path(name + "-out.WAV")
                        run = self.record(out, "--input", "file:" + feed, "--quiet")
                        self.assertEqual(run.returncode, 0, run.stderr)

                        ch, width, r, frames = wave_info(out)
                        self.assertEqual((ch, width, r), (channels, bits // 8, rate))
                        self.assertEqual(sox_info(out), (channels, rate, frames))
                        self.assertEqual(chunk_ids(out), ["fmt ", "data"])

                        expected = sum(l + HANG_S + PREROLL_S for _, l in BURSTS) * rate
                        self.assertAlmostEqual(frames, expected, delta=0.1 * len(BURSTS) * rate)

                        lines = log_lines(out[:-4] + ".LOG")
                        self.assertEqual(len(lines), len(BURSTS), lines)
                        for line in lines:
                            self.assertRegex(line, LINE)
                        # The same lines reach stdout as they are written.
                        self.assertEqual(run.stdout.splitlines(), lines)
                        # Durations add up to what the file holds (no tone).
                        logged = sum(float(l.split(",")[2]) for l in lines)
                        self.assertAlmostEqual(logged, frames / rate, delta=0.05 * len(lines) + 0.01)


class RecordLifecycle(Workspace):
    def test_demo_feed_records_with_every_buffer_freed(self):
        self.write_settings(debug=1)
        out = self.path("demo.WAV")
        run = self.record(out, "--input", "demo", "--channels", 2, "--bits", 16, "--rate", 22050, "--quiet")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sox_info(out)[:2], (2, 22050))
        lines = log_lines(self.path("demo.LOG"))
        self.assertGreaterEqual(len(lines), 10)
        self.assertTrue(any(l.endswith("   Right") for l in lines), lines)
        trace = self.trace()
        counts = re.findall(r"RBAllocCount= (\d+)\.", trace)
        self.assertTrue(counts)
        self.assertEqual(counts[-1], "0")
        self.assertEqual(trace.count("AddRecbuff: No ready buffers, Allocating our own."), 10)

    def test_sigterm_during_a_transmission_leaves_a_finished_file_with_its_line(self):
        feed = self.make_feed("long.wav", "--rate", 8000, "--channels", 1, "--bits", 16,
                              "--seconds", 120, "--bursts", "0.5:115")
        out = self.path("cut.WAV")
        rec = self.start_record(out, "--input", "file:" + feed, "--realtime", "--quiet")
        # Stopped once the first block (two seconds of the transmission) is in the file.
        self.wait_for_size(out, 46 + 32768, running=rec)
        rec.send_signal(signal.SIGTERM)
        code, _, stderr = rec.finish()
        self.assertEqual(code, 0, stderr)
        ch, width, rate, frames = wave_info(out)
        self.assertEqual(sox_info(out), (1, 8000, frames))
        self.assertGreater(frames, 1.0 * rate)
        # The buffer that the stop gives back passes the gate before the
        # pause writes the transmission's one line.
        lines = log_lines(self.path("cut.LOG"))
        self.assertEqual(len(lines), 1, lines)
        for line in lines:
            self.assertRegex(line, LINE)
            self.assertFalse(line.endswith("Left"))   # ended by the pause, not by the gate
        logged = sum(float(l.split(",")[2]) for l in lines)
        self.assertAlmostEqual(logged, frames / rate, delta=0.1 * len(lines))

    def test_duration_stops_after_that_much_captured_audio(self):
        out = self.path("short.WAV")
        run = self.record(out, "--input", "demo", "--duration", 20, "--squelch", 0, "--quiet")
        self.assertEqual(run.returncode, 0, run.stderr)
        # Squelch 0 keeps every frame: exactly the frames asked for passed
        # the gate, the same on every run.
        _, _, rate, frames = wave_info(out)
        self.assertEqual(frames, 20 * rate)
        for run_number in range(4):
            again = self.path(f"again-{run_number}.WAV")
            self.assertEqual(self.record(again, "--input", "demo", "--duration", 20, "--squelch", 0,
                                         "--quiet").returncode, 0)
            self.assertEqual(wave_info(again)[3], frames)
        # A fraction of a second rounds to the nearest frame, also from a file.
        feed = self.make_feed("feed.wav", "--rate", 11025, "--seconds", 4)
        out = self.path("fraction.WAV")
        self.assertEqual(self.record(out, "--input", "file:" + feed, "--duration", 1.23456, "--squelch", 0,
                                     "--quiet").returncode, 0)
        self.assertEqual(wave_info(out)[3], round(1.23456 * 11025))


class RecordErrors(Workspace):
    def assertOneLineFailure(self, run, out, text):
        self.assertEqual(run.returncode, 1, run.stderr)
        lines = [l for l in run.stderr.splitlines() if l.strip()]
        self.assertEqual(len(lines), 1, run.stderr)
        self.assertIn(text, lines[0])
        self.assertFalse(os.path.exists(out))
        self.assertFalse(os.path.exists(out[:-4] + ".LOG"))

    def test_bad_input_or_output_gives_one_clear_line_and_exit_1(self):
        feed = self.make_feed("ok.wav", "--seconds", 2)
        with open(self.path("notes.txt"), "w") as f:
            f.write("not audio at all\n" * 10)
        cases = [
            ("missing input", ["--input", "file:" + self.path("nope.wav")], "nope.wav"),
            ("not a wav", ["--input", "file:" + self.path("notes.txt")], "not a PCM WAV file"),
            ("format the file can't deliver", ["--input", "file:" + feed, "--rate", 16000], "16000"),
        ]
        for name, args, text in cases:
            with self.subTest(name):
                out = self.path(name.replace(" ", "_") + ".WAV")
                self.assertOneLineFailure(self.record(out, *args), out, text)
        with self.subTest("output folder missing"):
            out = self.path("no/such/folder/x.WAV")
            self.assertOneLineFailure(self.record(out, "--input", "file:" + feed), out,
                                      "can't create '" + out + "': No such file or directory")
        with self.subTest("output folder missing, rotating"):
            # The file is named from --start's day, not today's.
            out = self.path("no/such/folder/x-%Y%m%d.WAV")
            run = self.record(out, "--input", "file:" + feed, "--rotate", "daily", "--start", "2025-01-02T03:04:05")
            first = self.path("no/such/folder/x-20250102.WAV")
            self.assertOneLineFailure(run, first, "can't create '" + first + "': No such file or directory")

    def test_usage_errors_exit_2(self):
        for args in ([], ["--bits", "12"], ["--input", "tape"], ["--squelch", "101"], ["--frobnicate"]):
            with self.subTest(args=args):
                run = subprocess.run([TESSALY, "record", *(["x.WAV"] if args else []), *args],
                                     capture_output=True, text=True, env=self.env, cwd=self.dir)
                self.assertEqual(run.returncode, 2, run.stderr)

    @unittest.skipIf(os.path.exists("/dev/snd"), "this machine has a sound device")
    def test_no_sound_card(self):
        out = self.path("live.WAV")
        run = self.record(out, "--input", "default")
        self.assertOneLineFailure(run, out, "no sound input found; `--input demo`")


class RecordDiskFull(SmallDisk):
    def test_nearly_full_disk_pauses_and_keeps_a_valid_file(self):
        st = os.statvfs(self.mount)
        keep = int(st.f_blocks * st.f_frsize * 0.015)
        with open(os.path.join(self.mount, "filler"), "wb") as f:
            f.write(b"\0" * (st.f_bavail * st.f_frsize - keep))
        feed = self.make_feed("in.wav", "--rate", 8000, "--channels", 1, "--bits", 8, "--seconds", 6)
        out = os.path.join(self.mount, "rec.WAV")
        run = self.record(out, "--input", "file:" + feed, "--squelch", 0, "--realtime", "--quiet")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stderr.splitlines(), ["tessaly record: disk-paused: Recording paused. Disk nearly full."])
        # Below the guard's level from the start: no audio goes into the
        # file, which is a valid one all the same.
        self.assertEqual(wave_info(out), (1, 1, 8000, 0))
        samples = subprocess.run(["soxi", "-s", out], capture_output=True, text=True, check=True).stdout
        self.assertEqual(samples.strip(), "0")


if __name__ == "__main__":
    unittest.main()
