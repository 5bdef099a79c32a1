# SPDX-License-Identifier: GPL-3.0-or-later
"""`record --squelch` beyond a whole percent: the automatic squelch (auto,
auto:MARGIN, the SquelchAuto setting), a level in dBFS and decimals; what
the index and the status line show of it, and auto with a live split."""
import json
import os
import wave

from harness import TESSALY, Workspace, log_lines
from test_record_cli import run_on_pty

SQUELCH_FIELDS = ("squelch_floor_db", "squelch_margin_db", "squelch_cue")


def index_objects(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


class AutoSquelchOption(Workspace):
    def setUp(self):
        super().setUp()
        # Two tones of 2 s at -30 dBFS (3.2% of full scale) over noise at -55 dBFS.
        self.feed = self.make_feed("feed.wav", "--seconds", 12, "--bursts", "2:2,7:2", "--level", -30, "--noise", -55)

    def index_of(self, *args):
        run = self.record(self.path("out.WAV"), "--input", "file:" + self.feed, "--quiet", "--overwrite", *args)
        self.assertEqual(run.returncode, 0, run.stderr)
        return index_objects(self.path("out.jsonl"))

    def test_each_form_sets_the_gate_and_only_auto_adds_its_readings_to_the_index(self):
        # (value, transmissions, margin in the index or None for a fixed gate)
        cases = (
            ("auto", 2, 4.0),
            ("auto:12dB", 2, 12.0),
            ("auto:2.5", 2, 2.5),
            ("-36dB", 2, None),  # 1.6%: above the noise, below the tones
            ("2.5", 2, None),
            ("3.5", 0, None),  # a decimal counts: above the tones' 3.2%
            ("2", 2, None),
        )
        for value, count, margin in cases:
            with self.subTest(squelch=value):
                objects = self.index_of("--squelch", value)
                self.assertEqual(len(objects), count)
                for obj in objects:
                    if margin is None:
                        self.assertFalse(set(SQUELCH_FIELDS) & obj.keys(), obj)
                        continue
                    self.assertEqual(obj["squelch_margin_db"], margin)
                    self.assertEqual(obj["squelch_cue"], "level")
                    # The floor is the noise's, on the voice band's scale.
                    self.assertGreater(obj["squelch_floor_db"], -63)
                    self.assertLess(obj["squelch_floor_db"], -53)
                    self.assertAlmostEqual(obj["duration"], 2 + 1, delta=0.1)  # the tone and the hang time

    def test_the_setting_turns_auto_on_and_a_fixed_squelch_on_the_command_line_wins(self):
        self.write_settings(SquelchAuto=1)
        self.assertTrue(all("squelch_cue" in obj for obj in self.index_of()))
        self.assertEqual(len(self.index_of()), 2)
        fixed = self.index_of("--squelch", "2")
        self.assertEqual(len(fixed), 2)
        self.assertFalse(any("squelch_cue" in obj for obj in fixed))

    def test_bad_values_are_usage_errors_that_make_nothing(self):
        for value in ("auto:0dB", "auto:41dB", "auto:x", "autox", "-120dB", "3dB", "101", "-1", "abc", "2.5.1",
                      "5dBx", "", "0x10", "1e1", "-0x1p2dB"):
            with self.subTest(squelch=value):
                run = self.record(self.path("x.WAV"), "--input", "file:" + self.feed, "--squelch", value)
                self.assertEqual(run.returncode, 2, run.stderr)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 2, run.stderr)
                self.assertIn("--squelch", lines[0])
                self.assertEqual(lines[1], "Try 'tessaly record --help'.")
                self.assertFalse(os.path.exists(self.path("x.WAV")))

    def test_a_stuck_carrier_becomes_the_floor_and_the_terminal_and_index_say_so(self):
        # A tone that holds for 30 s: after the 20 s bound it is the floor.
        feed = self.make_feed("stuck.wav", "--seconds", 40, "--bursts", "2:30", "--level", -30, "--noise", -55)
        run = self.record(self.path("stuck.WAV"), "--input", "file:" + feed, "--squelch", "auto")
        self.assertEqual(run.returncode, 0, run.stderr)
        said = [l for l in run.stderr.splitlines() if "is the new floor" in l]
        self.assertEqual(len(said), 1, run.stderr)
        self.assertRegex(said[0], r"^tessaly record: auto squelch: a signal that did not move for 20 s is the new "
                                  r"floor \(-\d+\.\d dBFS\); its transmission is closed$")
        objects = index_objects(self.path("stuck.jsonl"))
        self.assertEqual([obj.get("squelch_rebaselined", False) for obj in objects], [True])
        # Cut at the bound, not at the tone's end.
        self.assertLess(objects[0]["duration"], 29)
        # A fixed gate keeps the whole tone and says nothing of a floor.
        run = self.record(self.path("fixed.WAV"), "--input", "file:" + feed, "--squelch", "2")
        self.assertNotIn("floor", run.stderr)

    def test_status_line_shows_floor_threshold_and_state_in_auto_mode_only(self):
        for value, shown_expected in (("auto:6dB", True), ("2", False)):
            with self.subTest(squelch=value):
                code, shown, _ = run_on_pty([TESSALY, "record", "s.WAV", "--input", "file:" + self.feed, "--realtime",
                                             "--overwrite", "--squelch", value], self.env, self.dir)
                self.assertEqual(code, 0, shown)
                pattern = r"floor -\d+\.\d dBFS  threshold -\d+\.\d dBFS  (open|closed)"
                if shown_expected:
                    self.assertRegex(shown, pattern)
                else:
                    self.assertNotRegex(shown, pattern)

    def test_auto_with_a_live_split_writes_each_transmission_it_lists(self):
        run = self.record(self.path("out.WAV"), "--input", "file:" + self.feed, "--quiet", "--squelch", "auto",
                          "--split", self.path("parts"))
        self.assertEqual(run.returncode, 0, run.stderr)
        objects = index_objects(self.path("out.jsonl"))
        self.assertEqual(len(objects), 2)
        self.assertEqual(len(log_lines(self.path("out.LOG"))), 2)
        parts = sorted(name for name in os.listdir(self.path("parts")) if name.lower().endswith(".wav"))
        self.assertEqual(len(parts), 2, parts)
        for name, obj in zip(parts, objects):
            with wave.open(os.path.join(self.path("parts"), name)) as w:
                self.assertEqual(w.getnframes(), obj["frames"])
