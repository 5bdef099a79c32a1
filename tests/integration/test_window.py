# SPDX-License-Identifier: GPL-3.0-or-later
"""The window program as a process: one copy per user, messages from other
programs of the user, and the end of the session."""
import os
import signal
import socket
import subprocess
import unittest

from harness import PATIENCE_S, TESSALY, Workspace


class WindowProcess(Workspace):
    def setUp(self):
        super().setUp()
        self.runtime = self.path("runtime")
        os.makedirs(self.runtime, mode=0o700)
        self.env.update(XDG_RUNTIME_DIR=self.runtime, QT_QPA_PLATFORM="offscreen")
        self.write_settings(debug=1, SampleRate=16000)
        self.socket_path = os.path.join(self.runtime, f"tessaly-ulvoClass-UlvoMainWindow-{os.getuid()}")

    def start(self):
        window = self.spawn(TESSALY, "--input", "demo")
        # The socket takes lines only once the window's loop runs, which is
        # after the window and its signal handlers are set up.
        self.send("RAISE", until=lambda: self.raised() == 1, running=window)
        return window

    def raised(self):
        return self.trace().count("Asked to come forward by another copy.")

    def settings_text(self):
        with open(os.path.join(self.dir, "config", "tessaly", "QUORVEL.INI")) as f:
            return f.read()

    def connect(self, running):
        """A connection to the window's socket, once it listens there (a
        socket left behind refuses until the window replaces it)."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(s.close)

        def connected():
            try:
                s.connect(self.socket_path)
                return True
            except (FileNotFoundError, ConnectionRefusedError):
                return False
        self.wait_for(connected, what="the window's socket", running=running)
        return s

    def send(self, *lines, until=None, running=None):
        """Sends the lines on one connection, which the window reads in
        order, and holds it until what they cause is seen."""
        s = self.connect(running)
        s.sendall(b"".join(line.encode() + b"\n" for line in lines))
        if until:
            self.wait_for(until, what=f"the answer to {lines}", running=running)
        s.close()

    def test_second_copy_raises_the_first_and_exits_zero(self):
        first = self.start()
        before = self.settings_text()
        second = subprocess.run([TESSALY], env=self.env, cwd=self.dir, timeout=PATIENCE_S, capture_output=True)
        self.assertEqual(second.returncode, 0)
        self.wait_for(lambda: self.raised() == 2, what="the second copy's raise", running=first)
        self.assertEqual(self.settings_text(), before)

        # FILTER_CLOSED from another program of the user ends the loop; the
        # exit saves the settings, the unknown rate as 8000.
        self.send("BUFFER_RETURNED", "FILTER_READY",   # the first never taken from outside
                  until=lambda: "FILTER_READY message received." in self.trace(), running=first)
        self.assertTrue(first.running())
        self.send("FILTER_CLOSED", running=first)
        self.assertEqual(first.finish()[0], 0)
        trace = self.trace()
        self.assertIn("FILTER_CLOSED message received.", trace)
        self.assertIn("Program Termination Complete", trace)
        self.assertIn("SampleRate=8000", self.settings_text())

    def test_stale_socket_does_not_block_the_next_start(self):
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(self.socket_path)   # left behind, nobody listening
        stale.close()
        first = self.start()
        first.send_signal(signal.SIGTERM)
        self.assertEqual(first.finish()[0], 0)

    def test_end_of_session_does_not_save_the_settings(self):
        first = self.start()
        before = self.settings_text()
        first.send_signal(signal.SIGHUP)
        self.assertEqual(first.finish()[0], 0)
        self.assertEqual(self.settings_text(), before)
        self.assertNotIn("Program Termination Complete", self.trace())

    def test_unknown_input_is_a_usage_error(self):
        out = subprocess.run([TESSALY, "--input", "tape"], env=self.env, cwd=self.dir, timeout=PATIENCE_S,
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 2)
        self.assertIn("unknown input 'tape'", out.stderr)



class ChosenInput(WindowProcess):
    """Sound inputs from an ALSA configuration of the test's own: null
    devices, one name a part of another's."""

    def setUp(self):
        super().setUp()
        conf = os.path.join(self.env["HOME"], "asound.conf")
        with open(conf, "w") as f:
            f.write("pcm.!default { type null }\npcm.scanner_left { type null }\npcm.scanner_left_two { type null }\n")
        self.env["ALSA_CONFIG_PATH"] = conf

    def test_the_window_takes_the_stored_input_unless_the_command_line_names_one(self):
        cases = [
            ("device:scanner_left", [], "device:scanner_left"),
            ("device:scanner_left", ["--input", "demo"], "demo"),
            (None, [], "default"),
            ("file:/etc/passwd", [], "default"),   # a file is read only when the command line names it
        ]
        for stored, args, used in cases:
            with self.subTest(stored=stored, args=args):
                keys = dict(debug=1, SampleRate=16000)
                if stored:
                    keys["Input"] = stored
                self.write_settings(**keys)
                if os.path.exists(self.path("Quorvel.log")):
                    os.remove(self.path("Quorvel.log"))
                window = self.spawn(TESSALY, *args)
                # Its loop runs (and takes the signal) once it answers.
                self.send("RAISE", until=lambda: self.raised() == 1, running=window)
                window.send_signal(signal.SIGTERM)
                code, _, stderr = window.finish()
                self.assertEqual(code, 0)
                self.assertIn(f"Input: {used}\r\n", self.trace())
                if stored and stored.startswith("file:"):
                    self.assertIn("Input=file:/etc/passwd is not an input", stderr)

    def test_a_whole_name_chooses_its_input_though_another_contains_it(self):
        cases = [("scanner_left", True), ("scanner_left_two", True), ("scanner", False)]
        for name, chosen in cases:
            with self.subTest(name=name):
                out = self.record(self.path(f"{name}.wav"), "--input", f"device:{name}", "--duration", "1")
                if chosen:
                    self.assertEqual(out.returncode, 0, out.stderr)
                    self.assertTrue(os.path.exists(self.path(f"{name}.wav")))
                else:  # a part that two names share chooses neither
                    self.assertNotEqual(out.returncode, 0)
                    self.assertFalse(os.path.exists(self.path(f"{name}.wav")))

if __name__ == "__main__":
    unittest.main()
