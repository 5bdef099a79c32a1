# SPDX-License-Identifier: GPL-3.0-or-later
"""The installed program: the tree `make install` lays into a DESTDIR (checked
with the desktop and metainfo validators and groff), and the Debian package,
installed, run from its installed path and removed."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD, Workspace

SOURCE = os.environ.get("TESSALY_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


class InstallTree(Workspace):
    def test_install_lays_out_every_file_and_each_validates(self):
        dest = self.path("dest")
        env = dict(self.env, DESTDIR=dest)
        subprocess.run(["cmake", "--install", BUILD, "--prefix", "/usr/local"], env=env, check=True,
                       capture_output=True)
        root = dest + "/usr/local"
        expected = ["bin/tessaly", "share/applications/tessaly.desktop",
                    "share/metainfo/org.example.tessaly.metainfo.xml", "share/man/man1/tessaly.1",
                    "share/icons/hicolor/scalable/apps/tessaly.svg", "lib/systemd/user/tessaly-record@.service",
                    "share/doc/tessaly/README.md", "share/doc/tessaly/LICENSE"]
        expected += [f"share/icons/hicolor/{s}x{s}/apps/tessaly.png" for s in (16, 32, 48, 128, 256)]
        for name in expected:
            with self.subTest(name):
                self.assertTrue(os.path.isfile(os.path.join(root, name)))
        # Each icon is a PNG of its own size.
        for s in (16, 32, 48, 128, 256):
            with open(f"{root}/share/icons/hicolor/{s}x{s}/apps/tessaly.png", "rb") as f:
                head = f.read(24)
            self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")), (s, s))

        run = subprocess.run(["desktop-file-validate", root + "/share/applications/tessaly.desktop"],
                             capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))
        run = subprocess.run(["appstreamcli", "validate", "--no-net",
                              root + "/share/metainfo/org.example.tessaly.metainfo.xml"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        run = subprocess.run(["groff", "-man", "-ww", "-Tutf8", root + "/share/man/man1/tessaly.1"],
                             capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        # Bold and underline are overstrikes in this output.
        self.assertIn("--keep-free", re.sub(".\x08", "", run.stdout))
        run = subprocess.run([root + "/bin/tessaly", "--version"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("dpkg"), "installing a package needs root and dpkg")
class DebianPackage(Workspace):
    def test_package_installs_runs_and_removes(self):
        if subprocess.run(["dpkg", "-s", "tessaly"], capture_output=True).returncode == 0:
            self.skipTest("a tessaly package is installed already; not touching it")
        out = self.path("pkg")
        subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out],
                       check=True, capture_output=True)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        deb = os.path.join(out, debs[0])
        fields = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True).stdout
        for lib in ("libqt6widgets6", "libportaudio2", "libavcodec"):
            self.assertIn(lib, fields)

        run = subprocess.run(["dpkg", "-i", deb], capture_output=True, text=True)
        self.addCleanup(subprocess.run, ["dpkg", "-r", "tessaly"], capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        version = subprocess.run(["/usr/bin/tessaly", "--version"], capture_output=True, text=True, env=self.env)
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertTrue(version.stdout.startswith("tessaly "))
        formats = subprocess.run(["/usr/bin/tessaly", "formats", "--rate", "8000"], capture_output=True, text=True,
                                 env=self.env)
        self.assertEqual(formats.returncode, 0, formats.stderr)
        self.assertIn("gsm610", formats.stdout)

        run = subprocess.run(["dpkg", "-r", "tessaly"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertFalse(os.path.exists("/usr/bin/tessaly"))
