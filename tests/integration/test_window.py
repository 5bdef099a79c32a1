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


if __name__ == "__main__":
    unittest.main()
