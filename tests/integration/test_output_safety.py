# SPDX-License-Identifier: GPL-3.0-or-later
"""What `record` does to files that are already there, to names that do not end
in .wav, to a reader that goes away, and to a transmission cut by the stop:
nothing recorded is ever lost or replaced unasked."""
import os
import signal
import subprocess

from harness import PATIENCE_S, TESSALY, Workspace, log_lines, sox_info, wave_info


def read(path):
    with open(path, "rb") as f:
        return f.read()


def start_less_sizes(path):
    """The first 64 KiB of a recording in progress, less the two size fields
    (RIFF and data) that it updates itself as it grows."""
    head = read(path)[:65536]
    return head[:4] + head[8:42] + head[46:]


class ExistingOutputs(Workspace):
    def setUp(self):
        super().setUp()
        self.feed = self.make_feed("feed.wav", "--seconds", 4, "--bursts", "1:1.5")

    def assertRefused(self, run, *names):
        self.assertEqual(run.returncode, 1, run.stderr)
        lines = run.stderr.splitlines()
        self.assertEqual(len(lines), 1, run.stderr)
        for name in names:
            self.assertIn(name, lines[0])
        self.assertEqual(run.stdout, "")

    def test_existing_recording_or_log_is_kept_unless_overwrite_is_given(self):
        for existing in ("old.WAV", "old.LOG", "old.jsonl"):
            with self.subTest(existing=existing):
                for name in ("old.WAV", "old.LOG", "old.jsonl"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                with open(self.path(existing), "wb") as f:
                    f.write(b"earlier work")
                run = self.record(self.path("old.WAV"), "--input", "file:" + self.feed, "--quiet")
                self.assertRefused(run, existing, "--overwrite")
                self.assertEqual(read(self.path(existing)), b"earlier work")
                self.assertEqual(sorted(os.listdir(self.dir)), sorted(["feed.wav", existing]))

                run = self.record(self.path("old.WAV"), "--input", "file:" + self.feed, "--quiet", "--overwrite")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(len(log_lines(self.path("old.LOG"))), 1)
                self.assertGreater(wave_info(self.path("old.WAV"))[3], 0)

    def test_output_that_is_the_input_is_refused_however_it_is_spelled(self):
        os.symlink("feed.wav", self.path("alias.wav"))
        with open(self.path("rec.LOG"), "wb") as f:
            f.write(read(self.feed))
        before = read(self.feed)
        cases = (
            ("feed.wav", "file:" + self.feed),                       # the same name
            ("./feed.wav", "file:" + self.feed),                     # another spelling
            ("alias.wav", "file:" + self.feed),                      # a link to it
            ("rec.WAV", "file:" + self.path("rec.LOG")),             # its log would be the input
        )
        for out, source in cases:
            with self.subTest(out=out, source=source):
                run = subprocess.run([TESSALY, "record", out, "--input", source, "--overwrite", "--quiet"],
                                     capture_output=True, text=True, env=self.env, cwd=self.dir, timeout=PATIENCE_S)
                self.assertRefused(run, "is the input file")
        self.assertEqual(read(self.feed), before)
        self.assertEqual(read(self.path("rec.LOG")), before)

    def test_output_that_is_not_a_regular_file_is_refused_and_left(self):
        os.mkfifo(self.path("pipe.WAV"))
        os.symlink("/dev/full", self.path("device.WAV"))
        os.mkdir(self.path("folder.WAV"))
        os.mkdir(self.path("folder"))
        for out in ("pipe.WAV", "device.WAV", "folder.WAV", "somewhere/", "folder", "/dev/null"):
            with self.subTest(out=out):
                run = self.record(self.path(out), "--input", "file:" + self.feed, "--quiet", "--overwrite")
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
        self.assertTrue(os.path.exists("/dev/full"))
        self.assertFalse(os.path.exists("/dev/null.WAV"))
        self.assertEqual(sorted(os.listdir(self.path("folder"))), [])
        self.assertFalse(os.path.exists(self.path("folder.LOG")))
        self.assertTrue(os.path.islink(self.path("device.WAV")))
        self.assertFalse(os.path.exists(self.path("pipe.LOG")))

    def test_names_not_ending_in_wav_get_wav_appended(self):
        os.mkdir(self.path("recordings"))
        with open(self.path("recordings.LOG"), "wb") as f:
            f.write(b"a neighbour's log")
        cases = (
            ("x.LOG", "x.LOG.WAV", "x.LOG.LOG"),
            ("ab", "ab.WAV", "ab.LOG"),
            ("recordings/mon", "recordings/mon.WAV", "recordings/mon.LOG"),
            ("tape.wav", "tape.wav", "tape.LOG"),
            ("Tape.Wav", "Tape.Wav", "Tape.LOG"),
        )
        for out, wav, log in cases:
            with self.subTest(out=out):
                run = self.record(self.path(out), "--input", "file:" + self.feed, "--quiet")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(wave_info(self.path(wav))[2], 8000)
                self.assertEqual(len(log_lines(self.path(log))), 1)
        self.assertEqual(read(self.path("recordings.LOG")), b"a neighbour's log")
        self.assertFalse(os.path.exists(self.path(".LOG")))

    def test_long_paths_are_used_whole_and_too_long_ones_refused(self):
        folder = self.dir
        while len(folder) < 320:
            folder = os.path.join(folder, "f" * 50)
        os.makedirs(folder)
        out = os.path.join(folder, "tape.WAV")
        run = self.record(out, "--input", "file:" + self.feed, "--quiet")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(log_lines(out[:-4] + ".LOG")), 1)
        # Nothing was written under a shortened name.
        self.assertEqual(sorted(os.listdir(folder)), ["tape.LOG", "tape.WAV", "tape.jsonl"])

        too_long = os.path.join(self.dir, "x" * 5000 + ".WAV")
        run = self.record(too_long, "--input", "file:" + self.feed, "--quiet")
        self.assertRefused(run, "too long")


class UnwritableOutputs(Workspace):
    """An output that can't be created is refused in one line with the
    system's own reason for the creation itself, and nothing is made."""

    def system_says(self, path):
        """What the system answers when that file is created, by a reader of
        our own; None when it can be created after all."""
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
        except OSError as e:
            return os.strerror(e.errno)
        os.remove(path)
        return None

    def read_only_folder(self):
        """A folder of a file system mounted read-only, which root can't
        write either; None where mounting is not allowed."""
        folder = self.path("readonly")
        os.mkdir(folder)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", folder],
                          capture_output=True).returncode != 0:
            return None
        self.addCleanup(subprocess.run, ["umount", "-l", folder])
        return folder

    def test_each_unwritable_output_is_said_with_the_systems_reason(self):
        feed = self.make_feed("feed.wav", "--seconds", 2, "--bursts", "0.5:1")
        with open(self.path("afile"), "w") as f:
            f.write("a regular file, no folder\n")
        cases = [
            ("under a regular file", self.path("afile/x.WAV"), "Not a directory"),
            ("in a missing folder", self.path("no/such/x.WAV"), "No such file or directory"),
            ("in /proc", "/proc/tessaly-x.WAV", None),
            ("in /sys", "/sys/tessaly-x.WAV", None),
        ]
        readonly = self.read_only_folder()
        if readonly:
            cases.append(("on a read-only file system", os.path.join(readonly, "x.WAV"), "Read-only file system"))
        if os.geteuid() != 0:
            os.mkdir(self.path("locked"), 0o555)
            cases.append(("in a folder without write permission", self.path("locked/x.WAV"), "Permission denied"))
        for name, out, reason in cases:
            with self.subTest(name):
                said = self.system_says(out)
                self.assertIsNotNone(said, out)
                if reason is not None:
                    self.assertEqual(said, reason)
                run = self.record(out, "--input", "file:" + feed)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(run.stderr.splitlines(), ["tessaly record: can't create '%s': %s" % (out, said)])
                self.assertEqual(run.stdout, "")
                self.assertFalse(os.path.exists(out))
                self.assertFalse(os.path.exists(out[:-4] + ".LOG"))


class RunningRecording(Workspace):
    def test_second_recording_on_a_held_path_is_refused_and_the_first_goes_on(self):
        # Far longer than the test needs: the first is still recording when it is stopped.
        feed = self.make_feed("feed.wav", "--seconds", 300, "--bursts", "0:300")
        out = self.path("live.WAV")
        first = self.start_record(out, "--input", "file:" + feed, "--realtime", "--quiet", "--squelch", "0")
        self.wait_for_size(out, 70000, running=first)
        for second in ("live.WAV", "live.wav"):   # the same file, or another sharing its log
            with self.subTest(second=second):
                head = start_less_sizes(out)
                run = self.record(self.path(second), "--input", "file:" + feed, "--quiet", "--overwrite")
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertIn("held by a recording", run.stderr)
                self.assertEqual(start_less_sizes(out), head)
        self.assertTrue(first.running())
        first.send_signal(signal.SIGTERM)
        code, _, stderr = first.finish()
        self.assertEqual(code, 0, stderr)
        channels, rate, samples = sox_info(out)
        self.assertGreater(samples, rate)
        self.assertEqual(len(log_lines(self.path("live.LOG"))), 1)


class ReaderGoesAway(Workspace):
    def test_closed_stdout_does_not_stop_the_recording(self):
        feed = self.make_feed("feed.wav", "--seconds", 12, "--bursts", "1:1,4:1,7:1")
        reference = self.path("ref.WAV")
        self.assertEqual(self.record(reference, "--input", "file:" + feed, "--quiet").returncode, 0)

        read_end, write_end = os.pipe()
        os.close(read_end)   # nobody reads: every print fails
        out = self.path("out.WAV")
        try:
            run = subprocess.run([TESSALY, "record", out, "--input", "file:" + feed], stdout=write_end,
                                 stderr=subprocess.PIPE, text=True, env=self.env, cwd=self.dir, timeout=PATIENCE_S)
        finally:
            os.close(write_end)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(log_lines(self.path("out.LOG"))), 3)
        self.assertEqual(wave_info(out)[3], wave_info(reference)[3])


class StopInsideATransmission(Workspace):
    def test_a_transmission_cut_by_the_stop_gets_one_line_matching_its_audio(self):
        for rate, bits in ((8000, 8), (22050, 16)):
            with self.subTest(rate=rate, bits=bits):
                feed = self.make_feed(f"feed-{rate}.wav", "--rate", rate, "--bits", bits, "--seconds", 8,
                                      "--bursts", "1:6")
                for duration in (2.5, 3.7):
                    out = self.path(f"cut-{rate}-{duration}.WAV")
                    run = self.record(out, "--input", "file:" + feed, "--duration", duration, "--quiet")
                    self.assertEqual(run.returncode, 0, run.stderr)
                    lines = log_lines(out[:-4] + ".LOG")
                    self.assertEqual(len(lines), 1, lines)
                    logged = float(lines[0].split(",")[2])
                    frames = wave_info(out)[3]
                    self.assertAlmostEqual(logged, frames / rate, delta=0.15)
