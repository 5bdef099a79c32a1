# SPDX-License-Identifier: GPL-3.0-or-later
"""The window's single-instance socket when no runtime folder is given: a
folder of the user's own in the temporary folder, never someone else's
socket, and no connection held for long."""
import os
import socket
import stat
import subprocess
import unittest

from harness import PATIENCE_S, TESSALY, Workspace

NOBODY = 65534


class SingleInstanceSocket(Workspace):
    def setUp(self):
        super().setUp()
        self.tmp = self.path("tmp")
        os.mkdir(self.tmp)
        self.env.pop("XDG_RUNTIME_DIR", None)
        self.env.update(TMPDIR=self.tmp, QT_QPA_PLATFORM="offscreen")
        self.write_settings(debug=1)
        self.folder = os.path.join(self.tmp, f"tessaly-{os.getuid()}")
        self.socket_path = os.path.join(self.folder, f"tessaly-ulvoClass-UlvoMainWindow-{os.getuid()}")

    def start(self, expect_socket=True):
        window = self.spawn(TESSALY, "--input", "demo")
        # The socket listens before these lines are written.
        self.wait_for(lambda: "OS Version Information" in self.trace()
                      and (not expect_socket or os.path.exists(self.socket_path)), what="the window", running=window)
        return window

    def test_first_copy_makes_a_private_folder_and_a_second_copy_finds_it(self):
        first = self.start()
        info = os.lstat(self.folder)
        self.assertTrue(stat.S_ISDIR(info.st_mode))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o700)
        self.assertEqual(info.st_uid, os.getuid())
        second = subprocess.run([TESSALY], env=self.env, cwd=self.dir, timeout=PATIENCE_S, capture_output=True)
        self.assertEqual(second.returncode, 0)
        self.wait_for(lambda: "Asked to come forward by another copy." in self.trace(), running=first)
        self.assertTrue(first.running())

    def listen(self, path, owner):
        squatter = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        squatter.bind(path)
        os.chown(path, owner, -1)
        squatter.listen(4)
        # A connection, once made, waits in the backlog: looking without
        # waiting tells whether one was ever made.
        squatter.setblocking(False)
        self.addCleanup(squatter.close)
        return squatter

    def test_someone_elses_folder_or_socket_is_not_used(self):
        """Squatters listening where the socket would be hear nothing, and
        the window starts as the first copy."""
        other = NOBODY if os.getuid() == 0 else os.getuid()
        # The name straight in the shared temporary folder, taken first.
        shared_name = os.path.join(self.tmp, os.path.basename(self.socket_path))
        squatters = [self.listen(shared_name, other)]
        self.addCleanup(os.remove, shared_name)
        if os.getuid() == 0:
            # A runtime folder that belongs to someone else is passed over too.
            runtime = self.path("runtime")
            os.mkdir(runtime, 0o700)
            os.chown(runtime, NOBODY, -1)
            self.env["XDG_RUNTIME_DIR"] = runtime
            runtime_name = os.path.join(runtime, os.path.basename(self.socket_path))
            squatters.append(self.listen(runtime_name, NOBODY))
            self.addCleanup(os.remove, runtime_name)
        cases = [("open_folder", 0o755, os.getuid())]
        if os.getuid() == 0:
            cases.append(("other_users_folder", 0o700, NOBODY))
        for name, mode, owner in cases:
            with self.subTest(name):
                os.makedirs(self.folder, exist_ok=True)
                os.chown(self.folder, owner, -1)
                os.chmod(self.folder, mode)
                inside = self.listen(self.socket_path, owner)
                window = self.start(expect_socket=False)
                # Said once the window has decided where its socket goes,
                # which is before it could have connected anywhere.
                self.wait_for(lambda: "Single-instance socket not used" in self.trace(), running=window)
                self.assertTrue(window.running())
                for squatter in squatters + [inside]:
                    with self.assertRaises(BlockingIOError):
                        squatter.accept()
                window.kill()
                inside.close()
                os.remove(self.socket_path)
                os.rmdir(self.folder)
                os.remove(self.path("Quorvel.log"))

    def test_idle_and_surplus_connections_are_closed(self):
        runtime = self.path("runtime")
        os.mkdir(runtime, 0o700)
        self.env["XDG_RUNTIME_DIR"] = runtime
        self.socket_path = os.path.join(runtime, os.path.basename(self.socket_path))
        window = self.start()
        held = []
        for _ in range(40):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.socket_path)
            s.settimeout(PATIENCE_S)
            held.append(s)
        try:
            for s in held:
                self.assertEqual(s.recv(16), b"")   # closed by the window
        finally:
            for s in held:
                s.close()
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(self.socket_path)
            s.sendall(b"RAISE\n")
        self.wait_for(lambda: "Asked to come forward by another copy." in self.trace(), running=window)
        self.assertTrue(window.running())

    def test_lines_in_pieces_are_whole_and_the_socket_goes_with_the_window(self):
        """A message is a whole line however it arrives; a line too long for
        one ends its connection; the socket is removed when the window ends."""
        runtime = self.path("runtime")
        os.mkdir(runtime, 0o700)
        self.env["XDG_RUNTIME_DIR"] = runtime
        self.socket_path = os.path.join(runtime, os.path.basename(self.socket_path))
        window = self.start()
        self.assertEqual(stat.S_IMODE(os.lstat(self.socket_path).st_mode) & 0o077, 0)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(PATIENCE_S)
            s.connect(self.socket_path)
            s.sendall(b"FILTER_RE")
            s.sendall(b"ADY")
            s.sendall(b"\n")
            self.wait_for(lambda: "FILTER_READY message received." in self.trace(), running=window)
            s.sendall(b"R" * 100 + b"\n")
            self.assertEqual(s.recv(16), b"")   # closed by the window
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(self.socket_path)
            s.sendall(b"FILTER_CLOSED\n")
        self.assertEqual(window.finish()[0], 0)
        self.assertFalse(os.path.exists(self.socket_path))


if __name__ == "__main__":
    unittest.main()
