# SPDX-License-Identifier: GPL-3.0-or-later
"""The user's programs of `record`: checked before anything is created, tried
again after a failure, given a short grace once the recording has ended, and
owed runs kept in a spool that the next start takes up again."""
import json
import os
import subprocess

from harness import TESSALY, Workspace

START = "2026-03-04T05:06:07"
BURSTS = "1:1,4:1.5,8:1"   # three transmissions
SPOOL = ".tessaly-hooks.jsonl"


class Hooks(Workspace):
    def setUp(self):
        super().setUp()
        self.feed = self.make_feed("feed.wav", "--seconds", 12, "--bursts", BURSTS)
        self.calls = self.path("calls")

    def gate(self, name, *args):
        return self.record(self.path(name), "--input", "file:" + self.feed, "--start", START, *args)

    def called(self):
        try:
            with open(self.calls) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_a_program_that_cannot_run_is_refused_before_anything_is_made(self):
        not_executable = self.path("plain.sh")
        with open(not_executable, "w") as f:
            f.write("#!/bin/sh\n")
        os.mkdir(self.path("folder"))
        for option in ("--on-transmission", "--on-event"):
            for program, why in [(self.path("missing.sh"), "No such file"), (not_executable, "not executable"),
                                 (self.path("folder"), "a folder"), ("no-such-program-anywhere", "PATH")]:
                with self.subTest(option=option, program=program):
                    run = self.gate("rec.WAV", "--split", self.path("calls.d"), option, program)
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertIn(option + ": ", run.stderr)
                    self.assertIn(why, run.stderr)
                    self.assertFalse(os.path.exists(self.path("rec.WAV")))
                    self.assertFalse(os.path.exists(self.path("calls.d")))
        # A bare name is looked for on PATH, as it will be started.
        run = self.gate("rec.WAV", "--split", self.path("calls.d"), "--on-transmission", "true", "--on-event", "true")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("exit status 0", run.stderr)

    def test_a_failed_run_is_tried_again_only_when_asked(self):
        # Fails the first time for each file, then succeeds; or always fails.
        flaky = self.program("flaky.sh", f'''
mark="$1.tried"
if [ ! -e "$mark" ]; then : > "$mark"; echo "upload refused" >&2; exit 1; fi
echo "$1" >> "{self.calls}"
''')
        failing = self.program("failing.sh", "echo 'upload refused' >&2\nexit 1\n")
        # retries, program, runs that succeed, failed runs, runs tried again, runs given up
        for retries, program, succeeded, failed, again, given_up in ((None, flaky, 0, 3, 0, 0),
                                                                     ("2", flaky, 3, 3, 3, 0),
                                                                     ("1", failing, 0, 6, 3, 3)):
            with self.subTest(retries=retries, program=program):
                folder = self.path(f"split-{retries}")
                extra = ["--retry", retries] if retries else []
                run = self.gate(f"rec-{retries}.WAV", "--split", folder, "--on-transmission", program, *extra)
                self.assertEqual(run.returncode, 0, run.stderr)
                done = [c for c in self.called() if c.startswith(folder + "/")]
                self.assertEqual(len(done), succeeded, run.stderr)
                self.assertEqual(run.stderr.count("exit status 0"), succeeded, run.stderr)
                self.assertEqual(run.stderr.count("exit status 1: upload refused"), failed, run.stderr)
                self.assertEqual(run.stderr.count("tried again in 2 s"), again, run.stderr)
                self.assertEqual(run.stderr.count("given up after 2 tries"), given_up, run.stderr)
                # Done or given up: nothing is left owed.
                self.assertFalse(os.path.exists(os.path.join(folder, SPOOL)))

    def test_runs_cut_short_by_the_grace_are_taken_up_at_the_next_start(self):
        folder = self.path("calls.d")
        hanging = self.program("hang.sh", "exec sleep 600\n")
        proc = subprocess.Popen([TESSALY, "record", self.path("one.WAV"), "--input", "file:" + self.feed, "--start",
                                 START, "--split", folder, "--on-transmission", hanging],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=self.env,
                                cwd=self.dir)
        try:
            # Ends by itself: the runs are not waited for beyond the grace.
            _, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("waiting for 3 run(s) of " + hanging + ", up to 30 s", err)
        self.assertEqual(err.count("ended: the grace after the recording's end is over; kept in"), 2, err)
        self.assertEqual(err.count("hook not run for"), 1, err)
        with open(os.path.join(folder, SPOOL)) as f:
            owed = [json.loads(line) for line in f]
        names = sorted(n for n in os.listdir(folder) if n.endswith(".wav"))
        self.assertEqual(sorted(e["file"] for e in owed), names)

        # A spool names files of its folder only, never a program: entries
        # that point elsewhere, or at files gone, are passed over.
        secret = self.path("secret.wav")
        with open(secret, "w") as f:
            f.write("not for the program")
        os.remove(os.path.join(folder, names[0]))
        with open(os.path.join(folder, SPOOL), "a") as f:
            for entry in ({"file": "../secret.wav", "object": "{}"}, {"file": secret, "object": "{}"},
                          {"file": "..", "object": "{}"}, "not json"):
                f.write(json.dumps(entry) + "\n")

        logging = self.program("log.sh", f'printf "%s %s\\n" "$1" "$TESSALY_TRANSMISSION" >> "{self.calls}"\n')
        run = self.gate("two.WAV", "--split", folder, "--on-transmission", logging)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr.count("queued again"), 2, run.stderr)
        runs = [line.split(" ", 1) for line in self.called()]
        paths = [path for path, _ in runs]
        for name in names[1:]:
            self.assertIn(os.path.join(folder, name), paths)
        self.assertEqual(len(paths), 2 + 3, paths)   # the two owed, then this run's three
        self.assertNotIn(secret, paths)
        for path, object_text in runs:
            with open(path[:-4] + ".json") as f:
                self.assertEqual(json.loads(object_text), json.load(f))
        self.assertFalse(os.path.exists(os.path.join(folder, SPOOL)))
