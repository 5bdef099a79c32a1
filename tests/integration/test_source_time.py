# SPDX-License-Identifier: GPL-3.0-or-later
"""A recording gated from a file is logged at the times its transmissions
happened in it: from --start, a Broadcast Wave origination time, or the file's
modification time minus its length. Gating it again gives the same bytes."""
import calendar
import os
import struct

from harness import Workspace, log_lines, read_bytes

# A zone without daylight saving that needs no zone files: UTC+1.
ZONE = "CET-1"
BURST_S = 1.0   # every feed's one transmission opens one second in


def with_bext(path, date, time):
    """Rewrites the WAV at path with a bext chunk before its data chunk."""
    data = read_bytes(path)
    body = bytearray(602)
    stamp = (date + time).encode()
    body[320:320 + len(stamp)] = stamp
    chunk = b"bext" + struct.pack("<I", len(body)) + bytes(body)
    at = data.index(b"data")
    out = data[:at] + chunk + data[at:]
    out = out[:4] + struct.pack("<I", len(out) - 8) + out[8:]
    with open(path, "wb") as f:
        f.write(out)


def date_time(line):
    date, time = [f.strip() for f in line.split(",")[:2]]
    return date, time


class SourceTime(Workspace):
    def setUp(self):
        super().setUp()
        self.env["TZ"] = ZONE

    def gate(self, feed, *args, name="out.WAV"):
        run = self.record(self.path(name), "--input", "file:" + feed, "--overwrite", *args)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = log_lines(self.path(name)[:-4] + ".LOG")
        self.assertEqual(len(lines), 1, lines)
        return date_time(lines[0]), run.stderr

    def test_start_of_the_recording_sets_the_logged_times(self):
        feed = self.make_feed("feed.wav", "--seconds", 4, "--bursts", f"{BURST_S}:1")
        cases = (
            ("local time", ["--start", "2026-03-04T05:06:07"], ("2026/03/04", "05:06:08"), "--start"),
            ("UTC", ["--start", "2026-03-04T05:06:07Z"], ("2026/03/04", "06:06:08"), "--start"),
            ("an offset", ["--start", "2026-03-04T05:06:07+03:00"], ("2026/03/04", "03:06:08"), "--start"),
            ("past midnight", ["--start", "2026-03-04 23:59:59.5"], ("2026/03/05", "00:00:00"), "--start"),
        )
        for name, args, expected, source in cases:
            with self.subTest(name):
                got, stderr = self.gate(feed, *args)
                self.assertEqual(got, expected)
                self.assertIn(source, stderr.splitlines()[0])

    def test_bext_origination_or_modification_time_when_no_start_is_given(self):
        bext = self.make_feed("bext.wav", "--seconds", 4, "--bursts", f"{BURST_S}:1")
        with_bext(bext, "2025-12-31", "23:59:30")
        got, stderr = self.gate(bext)
        self.assertEqual(got, ("2025/12/31", "23:59:31"))
        self.assertIn("bext", stderr.splitlines()[0])
        # --start wins over the file's own stamp.
        self.assertEqual(self.gate(bext, "--start", "2026-01-01T00:00:00")[0], ("2026/01/01", "00:00:01"))

        plain = self.make_feed("plain.wav", "--seconds", 4, "--bursts", f"{BURST_S}:1")
        finished = calendar.timegm((2026, 1, 2, 3, 4, 5)) # the recorder stopped writing at 04:04:05 local
        os.utime(plain, (finished, finished))
        got, stderr = self.gate(plain)
        self.assertEqual(got, ("2026/01/02", "04:04:02"))   # 4 s long, opened 1 s in
        self.assertIn("modification time", stderr.splitlines()[0])

    def test_a_bext_stamp_that_is_no_date_is_passed_over_and_said(self):
        # mktime would roll 02-30 into March; the stamp is refused as
        # --start refuses that date, and the next rule dates the recording.
        for date in ("2026-02-30", "2025-02-29", "2026-04-31"):
            with self.subTest(date):
                feed = self.make_feed("bad.wav", "--seconds", 4, "--bursts", f"{BURST_S}:1")
                with_bext(feed, date, "12:00:00")
                finished = calendar.timegm((2026, 1, 2, 3, 4, 5))
                os.utime(feed, (finished, finished))
                got, stderr = self.gate(feed)
                self.assertEqual(got, ("2026/01/02", "04:04:02"))
                first = stderr.splitlines()[0]
                self.assertIn("modification time", first)
                self.assertIn(f"bext origination time '{date} 12:00:00' is no date and time", first)
        leap = self.make_feed("leap.wav", "--seconds", 4, "--bursts", f"{BURST_S}:1")
        with_bext(leap, "2028-02-29", "12:00:00")
        self.assertEqual(self.gate(leap)[0], ("2028/02/29", "12:00:01"))

    def test_gating_the_same_file_twice_gives_the_same_bytes(self):
        feed = self.make_feed("feed.wav", "--seconds", 30, "--random", 6, "--seed", 7)
        outputs = []
        for n in range(2):
            name = f"again-{n}.WAV"
            run = self.record(self.path(name), "--input", "file:" + feed, "--quiet")
            self.assertEqual(run.returncode, 0, run.stderr)
            outputs.append((read_bytes(self.path(name)), read_bytes(self.path(name)[:-4] + ".LOG")))
        self.assertGreater(len(log_lines(self.path("again-0.LOG"))), 1)
        self.assertEqual(outputs[0], outputs[1])
