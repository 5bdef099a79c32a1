# SPDX-License-Identifier: GPL-3.0-or-later
"""What a user of `record` and the other commands reads on the terminal: the
progress line (through a pseudo-terminal), the closing summary, the options
that tune a recording, and the messages for what cannot be done."""
import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import termios
import time

from harness import PATIENCE_S, TESSALY, Workspace, log_lines, wave_info

SUMMARY = re.compile(r"^(\d+) transmissions?, kept (\d\d:\d\d:\d\d) of (\d\d:\d\d:\d\d) \((\d+)%\)(, (.*))?$")


def set_columns(fd, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))


def run_on_pty(args, env, cwd, timeout=PATIENCE_S, columns=0, on_output=None):
    """Runs with stderr on a pseudo-terminal (`columns` wide; 0: no width
    said) and stdout on a pipe; returns (exit code, what the terminal
    showed, stdout). on_output(proc, master, shown) is called after each read."""
    master, slave = pty.openpty()
    set_columns(slave, columns)
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=slave, env=env, cwd=cwd)
    os.close(slave)
    # Read until the program's end closes the terminal: the read fails (EIO)
    # or gives nothing once all it wrote has been read.
    shown = b""
    deadline = time.monotonic() + timeout
    try:
        while True:
            ready, _, _ = select.select([master], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                proc.kill()
                raise AssertionError(f"still running after {timeout} s: {shown!r}")
            try:
                data = os.read(master, 4096)
            except OSError:
                break
            if not data:
                break
            shown += data
            if on_output:
                on_output(proc, master, shown)
    finally:
        os.close(master)
    stdout = proc.stdout.read().decode()
    proc.stdout.close()
    proc.wait(timeout=timeout)
    return proc.returncode, shown.decode(errors="replace"), stdout


class ProgressAndSummary(Workspace):
    def test_progress_line_on_a_terminal_and_summary_at_the_end(self):
        feed = self.make_feed("feed.wav", "--seconds", 6, "--bursts", "1:1,3.5:1")
        code, shown, stdout = run_on_pty([TESSALY, "record", "out.WAV", "--input", "file:" + feed, "--realtime"],
                                         self.env, self.dir)
        self.assertEqual(code, 0, shown)
        # Redrawn in place, the file's figures: percent, position / length,
        # speed, time left, transmissions.
        self.assertIn("\r", shown)
        self.assertIn("\x1b[K", shown)
        self.assertRegex(shown, r"\d+%  00:00:0\d / 00:00:06 +[\d.]+x  left 00:00:0\d  \d transmissions?")
        # The last thing on the terminal is the summary, on a line of its own.
        last = shown.replace("\r\n", "\n").split("\n")[-2].split("\r")[-1].replace("\x1b[K", "")
        m = SUMMARY.match(last)
        self.assertIsNotNone(m, repr(last))
        self.assertEqual(m.group(1), "2")
        self.assertEqual(m.group(3), "00:00:06")
        self.assertIsNone(m.group(6))   # ended by the source's end
        self.assertEqual(stdout.splitlines(), log_lines(self.path("out.LOG")))

    def test_the_progress_line_fits_the_terminal_and_follows_its_resizing(self):
        feed = self.make_feed("feed.wav", "--seconds", 4, "--bursts", "1:1")
        args = [TESSALY, "record", "out.WAV", "--input", "file:" + feed, "--realtime", "--squelch", "auto",
                "--overwrite"]

        def drawn(shown):
            # Each redraw: what follows a carriage return, up to the erase.
            return [part.split("\x1b[K")[0] for part in shown.split("\r")[1:] if "\x1b[K" in part]

        for columns in (80, 132):
            with self.subTest(columns=columns):
                code, shown, _ = run_on_pty(args, self.env, self.dir, columns=columns)
                self.assertEqual(code, 0, shown)
                lines = [d for d in drawn(shown) if d]
                self.assertTrue(lines, shown)
                self.assertTrue(all(len(d) < columns for d in lines), lines)
                self.assertTrue(all("floor" in d or "fl " in d for d in lines), lines)

        # Narrowed while it runs: the lines after the change fit the new width.
        resized = []

        def narrow(proc, master, shown):
            if not resized and drawn(shown.decode(errors="replace")):
                set_columns(master, 50)
                proc.send_signal(signal.SIGWINCH)
                resized.append(len(shown))

        code, shown, _ = run_on_pty(args, self.env, self.dir, columns=132, on_output=narrow)
        self.assertEqual(code, 0, shown)
        self.assertTrue(resized)
        later = [d for d in drawn(shown[resized[0]:]) if d]
        self.assertTrue(later, shown)
        self.assertTrue(all(len(d) < 50 for d in later[1:]), later)

    def test_summary_says_how_it_ended_and_quiet_says_nothing(self):
        feed = self.make_feed("feed.wav", "--seconds", 10, "--bursts", "1:1")
        cases = (
            (["--duration", 4], "1 transmission, kept 00:00:02 of 00:00:04 (", "stopped after --duration 4"),
            ([], "1 transmission, kept 00:00:02 of 00:00:10 (", None),
        )
        for args, start, ending in cases:
            with self.subTest(args=args):
                run = self.record(self.path("s.WAV"), "--input", "file:" + feed, "--overwrite", *args)
                self.assertEqual(run.returncode, 0, run.stderr)
                lines = run.stderr.splitlines()
                # The start the times count from, the summary, and no status
                # line off a terminal.
                self.assertEqual(len(lines), 2, run.stderr)
                self.assertTrue(lines[0].startswith("start of the recording: "), lines[0])
                self.assertTrue(lines[1].startswith(start), lines[1])
                self.assertEqual(SUMMARY.match(lines[1]).group(6), ending)
        run = self.record(self.path("q.WAV"), "--input", "file:" + feed, "--quiet")
        self.assertEqual((run.returncode, run.stderr), (0, ""))

        rec = self.start_record("sig.WAV", "--input", "demo", "--realtime")
        # The file is created after the program has taken the signals over.
        self.wait_for(lambda: os.path.exists(self.path("sig.WAV")), what="the recording", running=rec)
        rec.send_signal(signal.SIGINT)
        code, _, stderr = rec.finish()
        self.assertEqual(code, 0, stderr)
        self.assertTrue(stderr.rstrip().endswith(", stopped by SIGINT"), stderr)


class TuningOptions(Workspace):
    def test_delay_pip_and_anticlip_shape_the_recording_without_touching_the_settings(self):
        self.write_settings(pip=0, AntiClip=1, SquelchDelayTimeMs=1000)
        settings = os.path.join(self.dir, "config", "tessaly", "QUORVEL.INI")
        with open(settings, "rb") as f:
            before = f.read()
        rate = 8000
        feed = self.make_feed("feed.wav", "--rate", rate, "--seconds", 12, "--bursts", "1:1,4:1,7:1")

        def frames(*args):
            out = self.path("t.WAV")
            run = self.record(out, "--input", "file:" + feed, "--quiet", "--overwrite", *args)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(len(log_lines(self.path("t.LOG"))), 3)
            return wave_info(out)[3]

        plain = frames()
        # Each of the three openings gains a 50 ms beep, loses its 30 ms
        # pre-roll, or keeps 30 ms of hang time instead of 1000.
        self.assertAlmostEqual(frames("--pip", 1) - plain, 3 * 0.05 * rate, delta=3)
        self.assertAlmostEqual(plain - frames("--anticlip", 0), 3 * 0.03 * rate, delta=3)
        self.assertAlmostEqual(plain - frames("--delay", 30), 3 * 0.97 * rate, delta=0.02 * rate)
        with open(settings, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_bad_values_are_usage_errors(self):
        for args in (["--delay", 29], ["--delay", "x"], ["--pip", 2], ["--anticlip", "-1"]):
            with self.subTest(args=args):
                run = self.record(self.path("x.WAV"), "--input", "demo", *args)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(str(args[0]), run.stderr.splitlines()[0])
                self.assertFalse(os.path.exists(self.path("x.WAV")))


class Messages(Workspace):
    def test_codec_refusals_carry_our_reason(self):
        cases = (
            (["--channels", 2, "--format", "gsm610"], "gsm610 needs a mono source; this one is stereo"),
            (["--rate", 8000, "--format", "mp3-128k"], "mp3-128k needs 16000 Hz or more"),
        )
        formats = subprocess.run([TESSALY, "formats", "--rate", "48000"], capture_output=True, text=True,
                                 env=self.env).stdout
        for args, reason in cases:
            if args[-1] not in formats:
                continue   # this FFmpeg has no such encoder
            with self.subTest(reason=reason):
                run = self.record(self.path("x.WAV"), "--input", "demo", *args)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn("The requested operation cannot be performed.", run.stderr)
                self.assertIn(reason, run.stderr)

    def test_commands_name_what_is_wrong(self):
        env = dict(self.env)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            env.pop(name, None)
        offscreen = dict(env, QT_QPA_PLATFORM="offscreen")
        cases = (
            (["--bogus"], env, 2, "unknown option '--bogus'"),
            (["frob"], env, 2, "unknown command 'frob'"),
            ([], env, 1, "no display"),
            (["--input", "file:" + self.path("missing.wav")], offscreen, 1, "No such file or directory"),
        )
        for args, run_env, code, text in cases:
            with self.subTest(args=args):
                run = subprocess.run([TESSALY, *args], capture_output=True, text=True, env=run_env, cwd=self.dir,
                                     timeout=PATIENCE_S)
                self.assertEqual(run.returncode, code, run.stderr)
                self.assertIn(text, run.stderr.splitlines()[0])
        for args in (["--help"], ["record", "--help"], ["devices", "--help"]):
            with self.subTest(args=args):
                run = subprocess.run([TESSALY, *args], capture_output=True, text=True, env=env)
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                self.assertIn("Usage", run.stdout)

    def test_devices_and_a_missing_sound_input_point_to_demo_and_file_inputs(self):
        run = subprocess.run([TESSALY, "devices"], capture_output=True, text=True, env=self.env, timeout=PATIENCE_S)
        if run.returncode == 0:
            self.assertRegex(run.stdout, r"(?m)^ *\d+\*? .+  \d+ ch  \d+ Hz$")
            return
        self.assertEqual(run.returncode, 1)
        self.assertIn("--input demo", run.stderr)
        self.assertIn("--input file:PATH", run.stderr)
        run = self.record(self.path("x.WAV"), "--input", "device:no such card", "--duration", 1)
        self.assertEqual(run.returncode, 1)
        self.assertIn("--input demo", run.stderr)
        self.assertFalse(os.path.exists(self.path("x.WAV")))


class UsageConventions(Workspace):
    """The same conventions for every command: a usage error is its line and a
    pointer to the help (exit 2, nothing made); -h is --help, on stdout, with
    each option's default and the help in one column."""

    def run_tessaly(self, *args):
        return subprocess.run([TESSALY, *args], capture_output=True, text=True, env=self.env, cwd=self.dir,
                              timeout=PATIENCE_S)

    def test_a_usage_error_is_one_line_and_a_pointer_to_the_help(self):
        self.make_feed("f.wav", "--seconds", 1)
        cases = (
            (["record", "x.WAV", "--bogus"], "record", "unknown option '--bogus'"),
            (["record", "x.WAV", "--input", "demo", "--rate", "99"], "record",
             "--rate needs a rate from 1000 to 192000"),
            (["record", "--input", "demo"], "record", "no output file given"),
            (["record", "x.WAV", "--input"], "record", "--input needs a value"),
            (["record", "x.WAV", "--input", "file:f.wav", "--duration", "0.00001"], "record",
             "--duration 0.00001 is less than one frame at 8000 Hz"),
            (["split"], "split", "no recording given"),
            (["split", "r.WAV", "--format", "ogg"], "split", "--format needs wav, flac, mp3 or opus"),
            (["serve", "--bogus"], "serve", "unknown option '--bogus'"),
            (["serve", "--listen", "nowhere"], "serve",
             "--listen needs ADDR:PORT with a numeric address, not 'nowhere'"),
            (["formats", "--rate", "99"], "formats", "bad value '99' for --rate"),
            (["formats", "--bits"], "formats", "--bits needs a value"),
            (["devices", "--all"], "devices", "unknown option '--all'"),
        )
        before = sorted(os.listdir(self.dir))
        for args, command, problem in cases:
            with self.subTest(args=args):
                run = self.run_tessaly(*args)
                self.assertEqual((run.returncode, run.stdout), (2, ""), run.stderr)
                self.assertEqual(run.stderr.splitlines(),
                                 [f"tessaly {command}: {problem}", f"Try 'tessaly {command} --help'."])
                self.assertEqual(sorted(os.listdir(self.dir)), before)
        run = self.run_tessaly("frob")
        self.assertEqual((run.returncode, run.stderr.splitlines()),
                         (2, ["tessaly: unknown command 'frob'", "Try 'tessaly --help'."]))

    def test_record_refuses_values_and_combinations_before_anything_is_made(self):
        cases = (
            (["--bits", "12"], "--bits needs 8 or 16"),
            (["--rate", "192001"], "--rate needs a rate from 1000 to 192000"),
            (["--squelch", "101"], "--squelch needs a percentage from 0 to 100 (5, 2.5), a level in dBFS from -96 to 0 "
             "(-42dB) or auto (auto:12dB), not '101'"),
            (["--delay", "3600001"], "--delay needs milliseconds from 30 to 3600000"),
            (["--retry", "101", "--on-event", "/bin/true"], "--retry needs a count from 0 to 100"),
            (["--keep-days", "0"], "--keep-days needs a positive number of days"),
            # One reading of a number everywhere: no hexadecimal, exponents,
            # infinities or blanks that one option took and another refused.
            (["--duration", "0x10"], "--duration needs seconds above 0, at most 31622400 (366 days), not '0x10'"),
            (["--duration", "1e1"], "--duration needs seconds above 0, at most 31622400 (366 days), not '1e1'"),
            (["--duration", "inf"], "--duration needs seconds above 0, at most 31622400 (366 days), not 'inf'"),
            (["--duration", " 5"], "--duration needs seconds above 0, at most 31622400 (366 days), not ' 5'"),
            (["--delay", " 100"], "--delay needs milliseconds from 30 to 3600000"),
            (["--squelch", "1e1"], "--squelch needs a percentage from 0 to 100 (5, 2.5), a level in dBFS from -96 to 0 "
             "(-42dB) or auto (auto:12dB), not '1e1'"),
            (["--rotate", "daily", "--keep-days", "1e1"], "--keep-days needs a positive number of days"),
            (["--rotate", "daily", "--keep-free", "0x10M"], "--keep-free needs a size (500M, 2G) or a percentage (10%)"),
            (["--alert-silence", "1e1s"], "--alert-silence needs a duration: seconds, or a number followed by s, m, h "
             "or d (90s, 10m, 2h)"),
            (["--split-format", "ogg"], "--split-format needs wav, flac, mp3 or opus"),
            (["y.WAV"], "more than one output file: 'y.WAV'"),
            (["--split-format", "flac"], "--split-format needs --split DIR"),
            (["--split-channels", "separate"], "--split-channels needs --split DIR"),
            (["--on-transmission", "/bin/true"], "--on-transmission needs --split DIR"),
            (["--input", "file:"], "unknown input 'file:' (default, device:INDEX, device:NAME, demo or file:PATH)"),
            (["--start", "2026-03-04T05:06:07"], "--start is for a file input (file:PATH)"),
            (["--keep-free", "10%"], "--keep-free works with --rotate"),
            (["--keep-days", "3"], "--keep-days works with --rotate"),
            (["--retry", "2"], "--retry works with --on-transmission or --on-event"),
        )
        before = sorted(os.listdir(self.dir))
        for args, problem in cases:
            with self.subTest(args=args):
                # The demo unless the case names its own input.
                source = [] if "--input" in args else ["--input", "demo"]
                run = self.run_tessaly("record", "x.WAV", *source, *args)
                self.assertEqual((run.returncode, run.stderr.splitlines()),
                                 (2, [f"tessaly record: {problem}", "Try 'tessaly record --help'."]))
                self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_h_is_help_with_each_default_in_one_aligned_column(self):
        for command in ("record", "split", "serve", "formats"):
            with self.subTest(command=command):
                runs = [self.run_tessaly(command, flag) for flag in ("-h", "--help")]
                # Asked for anywhere on the line, before anything is checked.
                runs.append(self.run_tessaly(command, "--bogus", "-h"))
                for run in runs:
                    self.assertEqual((run.returncode, run.stderr), (0, ""))
                    self.assertEqual(run.stdout, runs[0].stdout)
                lines = runs[0].stdout.splitlines()
                self.assertTrue(lines[0].startswith("Usage: tessaly " + command), lines[0])
                # An option's row starts at the indent; its help, on that
                # line or the next ones, starts in the one help column.
                rows, columns = [], set()
                for line in lines[1:]:
                    self.assertLessEqual(len(line), 79, line)
                    if re.match(r"^  [-A-Z]", line):
                        rows.append(line)
                        first_help = re.match(r"^  \S+(?: \S+)?  +(?=\S)", line)
                        if first_help:
                            columns.add(first_help.end())
                    elif rows:
                        columns.add(len(line) - len(line.lstrip(" ")))
                        rows[-1] += " " + line.strip()
                self.assertGreater(len(rows), 0)
                self.assertEqual(len(columns), 1, runs[0].stdout)
                for row in rows:
                    self.assertIn("(default: ", row)
        for flag in ("-h", "--help"):
            with self.subTest(command="devices", flag=flag):
                run = self.run_tessaly("devices", flag)
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                self.assertTrue(run.stdout.startswith("Usage: tessaly devices"))
