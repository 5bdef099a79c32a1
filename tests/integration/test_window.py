# SPDX-License-Identifier: GPL-3.0-or-later
"""The window program as a process: one copy per user, messages from other
programs of the user, and the end of the session."""
import os
import signal
import socket
import subprocess
import time
import unittest

from harness import TESSALY, Workspace


class WindowProcess(Workspace):
    def setUp(self):
        super().setUp()
        self.runtime = self.path("runtime")
        os.makedirs(self.runtime, mode=0o700)
        self.env.update(XDG_RUNTIME_DIR=self.runtime, QT_QPA_PLATFORM="offscreen")
        self.write_settings(debug=1, SampleRate=16000)
        self.socket_path = os.path.join(self.runtime, f"tessaly-ulvoClass-UlvoMainWindow-{os.getuid()}")

    def start(self):
        proc = subprocess.Popen([TESSALY, "--input", "demo"], env=self.env, cwd=self.dir,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.wait_for(lambda: "OS Version Information" in self.trace() and os.path.exists(self.socket_path))
        time.sleep(0.3)   # the window is created right after the trace lines
        return proc

    def settings_text(self):
        with open(os.path.join(self.dir, "config", "tessaly", "QUORVEL.INI")) as f:
            return f.read()

    def send(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(self.socket_path)
            s.sendall(line.encode() + b"\n")
            time.sleep(0.2)

    def test_second_copy_raises_the_first_and_exits_zero(self):
        first = self.start()
        before = self.settings_text()
        second = subprocess.run([TESSALY], env=self.env, cwd=self.dir, timeout=30, capture_output=True)
        self.assertEqual(second.returncode, 0)
        self.wait_for(lambda: "Asked to come forward by another copy." in self.trace())
        self.assertEqual(self.settings_text(), before)
        self.assertIsNone(first.poll())

        # FILTER_CLOSED from another program of the user ends the loop; the
        # exit saves the settings, the unknown rate as 8000.
        self.send("BUFFER_RETURNED")   # never taken from outside
        self.send("FILTER_READY")
        self.assertIsNone(first.poll())
        self.send("FILTER_CLOSED")
        self.assertEqual(first.wait(timeout=20), 0)
        trace = self.trace()
        self.assertIn("FILTER_READY message received.", trace)
        self.assertIn("FILTER_CLOSED message received.", trace)
        self.assertIn("Program Termination Complete", trace)
        self.assertIn("SampleRate=8000", self.settings_text())

    def test_stale_socket_does_not_block_the_next_start(self):
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(self.socket_path)   # left behind, nobody listening
        stale.close()
        first = self.start()
        self.send("RAISE")
        self.wait_for(lambda: "Asked to come forward by another copy." in self.trace())
        first.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait(timeout=20), 0)

    def test_end_of_session_does_not_save_the_settings(self):
        first = self.start()
        before = self.settings_text()
        first.send_signal(signal.SIGHUP)
        self.assertEqual(first.wait(timeout=20), 0)
        self.assertEqual(self.settings_text(), before)
        self.assertNotIn("Program Termination Complete", self.trace())

    def test_unknown_input_is_a_usage_error(self):
        out = subprocess.run([TESSALY, "--input", "tape"], env=self.env, cwd=self.dir, timeout=30,
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 2)
        self.assertIn("unknown input 'tape'", out.stderr)


if __name__ == "__main__":
    unittest.main()
