# SPDX-License-Identifier: GPL-3.0-or-later
"""`make demo`'s script: the demo feed recorded in 16 bits, its transmissions
dated on the feed's own timeline (which ends as the run begins), its log,
its summary and what to try next."""
import datetime
import json
import os
import re
import subprocess
import time
import wave

from harness import BUILD, PATIENCE_S, Workspace, log_lines

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "demo")


def epoch(stamp):
    return datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00")).timestamp()


class Demo(Workspace):
    def test_demo_reads_like_the_last_minutes_of_a_night(self):
        self.env["TZ"] = "UTC"
        before = time.time()
        run = subprocess.run([SCRIPT, os.path.abspath(BUILD)], capture_output=True, text=True, env=self.env,
                             cwd=self.dir, timeout=PATIENCE_S)
        after = time.time()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        # Only the demo's own files are left where it ran.
        self.assertEqual(set(os.listdir(self.dir)) - {"config"}, {"demo.LOG", "demo.WAV", "demo.jsonl"})
        with wave.open(self.path("demo.WAV")) as w:
            self.assertEqual(w.getsampwidth(), 2)

        out = run.stdout.splitlines()
        logged = log_lines(self.path("demo.LOG"))
        self.assertGreater(len(logged), 3)
        for line in logged:
            self.assertIn(line, out)
        summary = re.search(r"demo\.WAV: \d+ transmissions, kept \S+ of (\d+):(\d+):(\d+)", run.stdout)
        self.assertTrue(summary, run.stdout)
        feed_s = int(summary[1]) * 3600 + int(summary[2]) * 60 + int(summary[3])
        # What to try next: play it, watch the feed in the window, split or serve it.
        self.assertTrue(out[-4].startswith("Next:"), out[-4:])
        for line, what in zip(out[-4:], ("play demo.WAV", "tessaly --input demo", "tessaly split demo.WAV",
                                         "tessaly serve .")):
            self.assertIn(what, line)
        # Each command stands apart from what it does, in one column, however
        # long the build folder's path makes the commands.
        column = {line.index(text) for line, text in zip(out[-4:], ("listen", "watch", "one file", "the page"))}
        self.assertEqual(len(column), 1, out[-4:])
        for line in out[-4:]:
            self.assertTrue(line[:min(column)].endswith("  "), line)

        with open(self.path("demo.jsonl")) as f:
            index = [json.loads(l) for l in f]
        self.assertEqual([e["log"] for e in index], logged)
        starts = [epoch(e["start_utc"]) for e in index]
        # Each line's time is its index entry's, to the second.
        for entry, start in zip(index, starts):
            self.assertEqual(entry["log"].split(",")[1].strip(),
                             datetime.datetime.fromtimestamp(start, datetime.timezone.utc).strftime("%H:%M:%S"))
        # One after another as the feed spaced them: each opens after the
        # one before has closed and its silence passed, never two in a second.
        for (a, b), entry in zip(zip(starts, starts[1:]), index):
            self.assertGreater(b - a, entry["duration"] + 1, (a, b))
        # The feed ends as the run begins: the whole night lies in the feed's
        # length before the run, and the last one has ended by then.
        self.assertGreaterEqual(starts[0], before - feed_s - 1)
        self.assertLessEqual(starts[-1] + index[-1]["duration"], after)
        self.assertGreater(starts[-1] - starts[0], feed_s / 2)
