# SPDX-License-Identifier: GPL-3.0-or-later
"""The user's programs of `record`: checked before anything is created, tried
again after a failure, given a short grace once the recording has ended, and
owed runs kept in a spool that the next start takes up again."""
import json
import os
import signal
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
        """The paths the logging programs were given, as the bytes they were
        (undecodable ones escaped as Python does for file names)."""
        try:
            with open(self.calls, "rb") as f:
                return [os.fsdecode(line) for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def logging_program(self, name="log.sh"):
        return self.program(name, f'printf "%s\\n" "$1" >> "{self.calls}"\n')

    def record_until_waiting(self, name, folder, program, *args):
        """Records the feed and, once the recording has ended and its runs
        are waited for, ends the wait with SIGTERM: the runs still owed stay
        in the spool. Returns what was said on stderr."""
        running = self.start_record(self.path(name), "--input", "file:" + self.feed, "--start", START, "--split",
                                    folder, "--on-transmission", program, *args)
        self.wait_for(lambda: "waiting for" in running.stderr, what="the wait for the runs", running=running)
        running.send_signal(signal.SIGTERM)
        code, _, err = running.finish()
        self.assertEqual(code, 0, err)
        return err

    def owed(self, spool):
        """The file names a spool owes runs for."""
        with open(spool, "rb") as f:
            entries = [json.loads(line) for line in f]
        return sorted(os.fsdecode(bytes.fromhex(e["file_hex"])) if "file_hex" in e else e["file"] for e in entries)

    def assert_ended(self, children, count):
        """The processes listed in `children` (`sleep 600` each, started by
        a run in the background) end once their run is ended."""
        with open(children) as f:
            pids = [int(line) for line in f]
        self.assertEqual(len(pids), count)

        def state(pid):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0]
            except FileNotFoundError:
                return "gone"

        try:
            for pid in pids:
                self.wait_for(lambda: state(pid) in ("gone", "Z", "X"), timeout=60, what=f"process {pid} to end")
        finally:
            # A failure leaves no sleep of ours behind (the pid is checked to
            # still be one, not a process that took its number).
            for pid in pids:
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        if f.read() == b"sleep\0" + b"600\0" and state(pid) not in ("Z", "X"):
                            os.kill(pid, signal.SIGKILL)
                except FileNotFoundError:
                    pass

    def test_a_program_that_cannot_run_is_refused_before_anything_is_made(self):
        not_executable = self.path("plain.sh")
        with open(not_executable, "w") as f:
            f.write("#!/bin/sh\n")
        os.mkdir(self.path("folder"))
        # Passes a look at the file itself, but execve fails on its
        # interpreter (a script saved with CR LF line ends).
        bad_interpreter = self.path("dos.sh")
        with open(bad_interpreter, "w", newline="\r\n") as f:
            f.write("#!/bin/sh\necho hello\n")
        os.chmod(bad_interpreter, 0o755)
        for option in ("--on-transmission", "--on-event"):
            for program, why in [(self.path("missing.sh"), "No such file"), (not_executable, "not executable"),
                                 (self.path("folder"), "a folder"), ("no-such-program-anywhere", "PATH"),
                                 (bad_interpreter, "its interpreter '/bin/sh\\r': No such file")]:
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
        # What a run started is ended with it.
        children = self.path("children")
        hanging = self.program("hang.sh", f'sleep 600 &\necho $! >> "{children}"\nwait\n')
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
        self.assert_ended(children, 2)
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

    def test_an_ended_run_ends_what_it_started(self):
        children = self.path("children")
        wrapper = self.program("wrapper.sh", f'sleep 600 &\necho $! >> "{children}"\nwait\n')
        running = self.start_record(self.path("rec.WAV"), "--input", "file:" + self.feed, "--start", START, "--split",
                                    self.path("calls.d"), "--on-transmission", wrapper)

        def started():
            try:
                with open(children) as f:
                    return len(f.read().split()) == 2
            except FileNotFoundError:
                return False

        self.wait_for(lambda: "waiting for 3 run(s)" in running.stderr and started(), what="two runs under way",
                      running=running)
        running.send_signal(signal.SIGTERM)
        code, _, err = running.finish()
        self.assertEqual(code, 0, err)
        self.assertEqual(err.count("ended with the recording; kept in"), 2, err)
        self.assert_ended(children, 2)

    def test_a_spool_name_that_is_not_our_own_file_is_never_written_through(self):
        hanging = self.program("hang.sh", "exec sleep 600\n")
        logging = self.logging_program()
        victim = self.path("victim.txt")
        with open(victim, "w") as f:
            f.write("precious\n")
        cases = [("link", lambda spool: os.symlink(victim, spool))]
        if os.geteuid() == 0:
            def foreign(spool):
                with open(spool, "w") as f:
                    f.write("someone else's\n")
                os.chown(spool, 65534, 65534)
            cases.append(("foreign", foreign))
        for kind, make in cases:
            with self.subTest(kind=kind):
                folder = self.path("calls-" + kind)
                os.mkdir(folder)
                spool = os.path.join(folder, SPOOL)
                make(spool)
                before = os.lstat(spool)

                def untouched():
                    after = os.lstat(spool)
                    self.assertEqual((after.st_ino, after.st_mode, after.st_uid, after.st_mtime_ns),
                                     (before.st_ino, before.st_mode, before.st_uid, before.st_mtime_ns))
                    with open(victim) as f:
                        self.assertEqual(f.read(), "precious\n")

                err = self.record_until_waiting(kind + "-1.WAV", folder, hanging)
                untouched()
                self.assertEqual(err.count(spool), 1, err)   # said once, and why
                self.assertIn("not written", err)
                # The owed runs are kept in a fresh spool of their own.
                fresh = [n for n in os.listdir(folder) if n.startswith(".tessaly-hooks") and n != SPOOL]
                self.assertEqual(len(fresh), 1, os.listdir(folder))
                names = sorted(n for n in os.listdir(folder) if n.endswith(".wav"))
                self.assertEqual(self.owed(os.path.join(folder, fresh[0])), names)
                self.assertIn("kept in " + os.path.join(folder, fresh[0]), err)

                # ... which the next start takes up.
                run = self.gate(kind + "-2.WAV", "--split", folder, "--on-transmission", logging)
                self.assertEqual(run.returncode, 0, run.stderr)
                untouched()
                self.assertEqual(run.stderr.count("queued again"), 3, run.stderr)
                self.assertEqual(run.stderr.count(spool), 1, run.stderr)
                for name in names:
                    self.assertIn(os.path.join(folder, name), self.called())
                self.assertEqual(sorted(n for n in os.listdir(folder) if n.startswith(".tessaly-hooks")), [SPOOL])

    def test_with_retry_a_backlog_keeps_every_transmission(self):
        folder = self.path("calls.d")
        os.mkdir(folder)
        old = [f"old-{i:02}.wav" for i in range(40)]
        with open(os.path.join(folder, SPOOL), "w") as spool:
            for i, name in enumerate(old):
                with open(os.path.join(folder, name), "w") as f:
                    f.write("owed")
                spool.write(json.dumps({"file": name, "object": json.dumps({"n": i}), "tries": 0}) + "\n")
        # Each run waits until the test lets it go, so that the queue is
        # full when the recording's transmissions come.
        go = self.path("go")
        program = self.program("gated.sh", f'while [ ! -e "{go}" ]; do sleep 0.05; done\n'
                                           f'printf "%s\\n" "$1" >> "{self.calls}"\n')
        self.write_settings(debug=1)   # the trace says the order the runs start in
        running = self.start_record(self.path("rec.WAV"), "--input", "file:" + self.feed, "--start", START, "--split",
                                    folder, "--on-transmission", program, "--retry", 1)
        self.wait_for(lambda: "waiting for" in running.stderr, what="the wait for the runs", running=running)
        with open(go, "w"):
            pass
        code, _, err = running.finish()
        self.assertEqual(code, 0, err)
        self.assertNotIn("waiting already", err)
        self.assertIn("waiting for 43 run(s)", err)
        new = sorted(n for n in os.listdir(folder) if n.endswith(".wav") and not n.startswith("old-"))
        self.assertEqual(len(new), 3)
        self.assertEqual(sorted(self.called()), sorted(os.path.join(folder, name) for name in old + new), err)
        starting = f"TransmissionHook: running {program} for "
        started = [line.split(starting, 1)[1] for line in self.trace().splitlines() if starting in line]
        self.assertEqual(started, old + new)   # in order
        self.assertFalse(os.path.exists(os.path.join(folder, SPOOL)))

    def test_paths_are_bytes_from_the_command_line_to_the_program_and_the_spool(self):
        # Names that are not UTF-8, as Python spells them (each byte that is
        # not one escaped), reach the system as the same bytes.
        folder = self.path(os.fsdecode(b"calls-\xff\xe9"))
        os.mkdir(folder)
        logging = self.logging_program(os.fsdecode(b"log-\xfe.sh"))
        # An owed run whose name is not UTF-8 either, kept as its bytes.
        odd = os.fsdecode(b"old-\xff.wav")
        with open(os.path.join(folder, odd), "w") as f:
            f.write("owed")
        with open(os.path.join(folder, SPOOL), "w") as f:
            entry = {"file_hex": os.fsencode(odd).hex(), "object": "{}", "tries": 0}
            f.write(json.dumps(entry) + "\n")

        hanging = self.program("hang.sh", "exec sleep 600\n")
        err = self.record_until_waiting("one.WAV", folder, hanging)
        self.assertNotIn("can't keep", err)
        names = sorted(n for n in os.listdir(folder) if n.endswith(".wav"))
        self.assertEqual(len(names), 4)
        self.assertEqual(self.owed(os.path.join(folder, SPOOL)), names)

        run = self.record(self.path("two.WAV"), "--input", "file:" + self.feed, "--start", START, "--split", folder,
                          "--on-transmission", logging, errors="surrogateescape")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr.count("exit status 0"), 7, run.stderr)
        called = self.called()
        self.assertEqual(len(called), 7, called)
        for path in called:
            self.assertTrue(os.path.isfile(path), path)
        self.assertIn(os.path.join(folder, odd), called)
        self.assertFalse(os.path.exists(os.path.join(folder, SPOOL)))
