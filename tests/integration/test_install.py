# SPDX-License-Identifier: GPL-3.0-or-later
"""The installed program: the tree `make install` lays into a DESTDIR (checked
with the desktop and metainfo validators and groff), and the Debian package,
unpacked into a folder of the test and run from there. Nothing here installs
anything on this machine: `make install-check-system` does that, on request."""
import gzip
import os
import re
import shutil
import subprocess
import unittest

from harness import BUILD, PATIENCE_S, Workspace, wave_info

ICON_SIZES = (16, 32, 48, 128, 256)


def hardened_build():
    """Whether the build under test is a release build that takes Debian's
    hardening flags (as the package is made), read from its CMake cache."""
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        cache = dict(l.strip().split("=", 1) for l in f if re.match(r"[A-Za-z_]+:\w+=", l))
    on = lambda key: cache.get(key, "OFF").upper() in ("ON", "1", "TRUE", "YES")
    return (on("TESSALY_HARDEN:BOOL") and not on("TESSALY_SANITIZE:BOOL") and not on("TESSALY_TSAN:BOOL")
            and cache.get("CMAKE_BUILD_TYPE:STRING", "") != "Debug")
# Every file the program installs, under its prefix.
APP_ID = "org.tessaly.tessaly"
PACKAGED = ["bin/tessaly", "libexec/tessaly/tessaly", "libexec/tessaly/tessaly-window", "libexec/tessaly/tessaly-serve",
            f"share/applications/{APP_ID}.desktop", f"share/metainfo/{APP_ID}.metainfo.xml",
            "share/man/man1/tessaly.1.gz", "share/icons/hicolor/scalable/apps/tessaly.svg",
            "lib/systemd/user/tessaly-record@.service",
            "lib/systemd/user/tessaly-serve.service", "share/doc/tessaly/README.md",
            "share/doc/tessaly/changelog.gz", "share/doc/tessaly/copyright",
            "share/doc/tessaly/examples/tessaly-record-override.conf"]
PACKAGED += [f"share/icons/hicolor/{s}x{s}/apps/tessaly.png" for s in ICON_SIZES]
# `make install` adds the licence's text; the package points at the system's.
INSTALLED = PACKAGED + ["share/doc/tessaly/LICENSE"]


class InstallTree(Workspace):
    def test_install_lays_out_every_file_and_each_validates(self):
        dest = self.path("dest")
        env = dict(self.env, DESTDIR=dest)
        subprocess.run(["cmake", "--install", BUILD, "--prefix", "/usr/local"], env=env, check=True,
                       capture_output=True, timeout=PATIENCE_S)
        root = dest + "/usr/local"
        for name in INSTALLED:
            with self.subTest(name):
                self.assertTrue(os.path.isfile(os.path.join(root, name)))
        # Each icon is a PNG of its own size.
        for s in ICON_SIZES:
            with open(f"{root}/share/icons/hicolor/{s}x{s}/apps/tessaly.png", "rb") as f:
                head = f.read(24)
            self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")), (s, s))

        run = subprocess.run(["desktop-file-validate", f"{root}/share/applications/{APP_ID}.desktop"],
                             capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))
        # One id for the metainfo and the desktop entry it launches.
        run = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic",
                              f"{root}/share/metainfo/{APP_ID}.metainfo.xml"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertNotIn("P:", run.stdout)
        with open(f"{root}/share/metainfo/{APP_ID}.metainfo.xml") as f:
            metainfo = f.read()
        self.assertIn(f"<id>{APP_ID}</id>", metainfo)
        self.assertIn(f'<launchable type="desktop-id">{APP_ID}.desktop</launchable>', metainfo)
        with open(f"{root}/share/man/man1/tessaly.1.gz", "rb") as f:
            page = gzip.decompress(f.read())
        run = subprocess.run(["groff", "-man", "-ww", "-Tutf8"], input=page, capture_output=True)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        # Bold and underline are overstrikes in this output.
        text = re.sub(".\x08", "", run.stdout.decode())
        self.assertIn("--keep-free", text)
        # No word is hyphenated at a line's end: an option cut in two
        # (--ver-bose) can't be searched for or copied.
        self.assertNotIn("\u2010\n", text)
        run = subprocess.run([root + "/bin/tessaly", "--version"], capture_output=True, text=True,
                             timeout=PATIENCE_S)
        self.assertEqual(run.returncode, 0, run.stderr)


@unittest.skipUnless(shutil.which("cpack") and shutil.which("dpkg-deb") and shutil.which("dpkg-shlibdeps"),
                     "building and reading a Debian package needs cpack, dpkg-deb and dpkg-shlibdeps")
class DebianPackage(Workspace):
    def build_package(self):
        out = self.path("pkg")
        run = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out],
                             capture_output=True, text=True, timeout=PATIENCE_S)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        return os.path.join(out, debs[0])

    def test_package_holds_every_file_and_runs_where_it_is_unpacked(self):
        deb = self.build_package()
        fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Depends"], capture_output=True, text=True,
                                check=True).stdout
        self.assertIn("Package: tessaly", fields)
        # Each library once, with the version the build needs.
        depends = [d.strip() for d in fields.split("Depends:", 1)[1].split(",")]
        names = [d.split()[0] for d in depends]
        self.assertEqual(len(names), len(set(names)), depends)
        for lib in ("libqt6widgets6", "libportaudio2", "libavcodec", "libavutil", "libswresample"):
            self.assertTrue(any(n.startswith(lib) and "(>=" in d for n, d in zip(names, depends)), (lib, depends))

        # Every file under /usr, each owned by root in the archive.
        listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
        for line in listing.splitlines():
            self.assertEqual(line.split()[1], "root/root", line)
        root = self.path("root")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        for name in PACKAGED:
            with self.subTest(name):
                self.assertTrue(os.path.isfile(os.path.join(root, "usr", name)))
        self.assertFalse(os.path.exists(os.path.join(root, "usr/share/doc/tessaly/LICENSE")))

        # The unpacked program runs from there, finds its codecs and records.
        tessaly = os.path.join(root, "usr", "bin", "tessaly")
        version = subprocess.run([tessaly, "--version"], capture_output=True, text=True, env=self.env,
                                 timeout=PATIENCE_S)
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertTrue(version.stdout.startswith("tessaly "), version.stdout)
        formats = subprocess.run([tessaly, "formats", "--rate", "8000"], capture_output=True, text=True, env=self.env,
                                 timeout=PATIENCE_S)
        self.assertEqual(formats.returncode, 0, formats.stderr)
        self.assertIn("gsm610", formats.stdout)
        out = self.path("demo.WAV")
        run = subprocess.run([tessaly, "record", out, "--input", "demo", "--duration", "1", "--squelch", "0",
                              "--quiet"], capture_output=True, text=True, env=self.env, cwd=self.dir,
                             timeout=PATIENCE_S)
        self.assertEqual(run.returncode, 0, run.stderr)
        _, _, rate, frames = wave_info(out)
        self.assertEqual(frames, rate)

    @unittest.skipUnless(shutil.which("lintian"), "the package check needs lintian (scripts/install-deps --tests)")
    def test_lintian_finds_no_fault(self):
        """The package as a Debian maintainer would check it: no error and
        no warning. What is left are notes this package can stand by."""
        deb = self.build_package()
        run = subprocess.run(["lintian", "--info", "--display-info", "--pedantic", "--no-tag-display-limit", deb],
                             capture_output=True, text=True, timeout=PATIENCE_S)
        tags = [l for l in run.stdout.splitlines() if re.match(r"[EWIPX]: ", l)]
        self.assertEqual([t for t in tags if t[0] in "EW"], [], run.stdout)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        # Notes that stay, each for a reason of its own:
        # .comment: the compiler's name, left by the strip the package build uses;
        # a spelling note made of two strings the linker laid side by side.
        known = (r"binary-has-unneeded-section \.comment", r"spelling-error-in-binary filess files")
        if not hardened_build():
            # The sanitizer and debug builds, never shipped, go without the
            # release build's hardening flags.
            known += (r"hardening-no-",)
        for tag in tags:
            with self.subTest(tag):
                self.assertTrue(any(re.search(k, tag) for k in known), tag)
