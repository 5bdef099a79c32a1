# SPDX-License-Identifier: GPL-3.0-or-later
"""FFmpeg is opened only by what needs it: the program links none of its
libraries (and `tessaly --version` none of the window's either), a plain recording and a WAV split work without them, and each
feature that needs them says so in one line, fails and leaves nothing
behind."""
import os
import subprocess

from harness import BUILD, TESSALY, Workspace

PROGRAM = os.path.join(BUILD, "libexec", "tessaly", "tessaly")
WINDOW = os.path.join(BUILD, "libexec", "tessaly", "tessaly-window")
SOUND_LIBRARIES = ("libportaudio", "libasound", "libjack")
FFMPEG_LIBRARIES = ("libavcodec", "libavformat", "libavutil", "libswresample", "libswscale", "libavfilter")


class WithoutFfmpeg(Workspace):
    def hidden(self):
        return dict(self.env, TESSALY_HIDE_FFMPEG="1")

    def run_tessaly(self, *args, env=None):
        return subprocess.run([TESSALY, *map(str, args)], capture_output=True, text=True, cwd=self.dir,
                              env=env or self.env, timeout=300)

    def listing(self):
        return sorted(os.path.relpath(os.path.join(root, name), self.dir)
                      for root, dirs, files in os.walk(self.dir) for name in files + dirs)

    def test_the_program_links_no_ffmpeg_library(self):
        # The command answers --version alone, without the window's libraries;
        # the programs it starts for the rest link no FFmpeg, nor the sound
        # system, which only a sound card needs; the commands without a window
        # not the toolkit's display and widgets either.
        for program, unwanted in ((TESSALY, FFMPEG_LIBRARIES + ("libQt6", "libportaudio")),
                                  (PROGRAM, FFMPEG_LIBRARIES + SOUND_LIBRARIES + ("libQt6Gui", "libQt6Widgets",
                                                                                  "libQt6Network", "libX11")),
                                  (WINDOW, FFMPEG_LIBRARIES + SOUND_LIBRARIES)):
            with self.subTest(program):
                linked = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
                self.assertEqual([line for line in linked.splitlines() if line.strip().startswith(unwanted)], [])

    def test_what_needs_ffmpeg_says_so_and_leaves_nothing(self):
        pcm = self.path("pcm.WAV")
        coded = self.path("coded.WAV")
        for out, extra in ((pcm, []), (coded, ["--format", "mp3-64k"])):
            run = self.record(out, "--input", "demo", "--rate", 22050, "--duration", 40, "--quiet", *extra)
            self.assertEqual(run.returncode, 0, run.stderr)
        cases = [
            ("split to flac", ["split", pcm, "--format", "flac", "--dir", "out"]),
            ("split a coded recording", ["split", coded, "--dir", "out"]),
            ("record coded", ["record", "new.WAV", "--input", "demo", "--rate", 22050, "--duration", 5,
                              "--format", "mp3-64k"]),
            ("live split to opus", ["record", "new.WAV", "--input", "demo", "--duration", 5, "--split", "out",
                                    "--split-format", "opus"]),
        ]
        before = self.listing()
        for name, args in cases:
            with self.subTest(name):
                run = self.run_tessaly(*args, env=self.hidden())
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertIn("needs FFmpeg, which can't be loaded", run.stderr)
                self.assertEqual(self.listing(), before)

        # Gating and a WAV split need none of it.
        run = self.run_tessaly("record", "plain.WAV", "--input", "demo", "--duration", 20, "--quiet",
                               env=self.hidden())
        self.assertEqual(run.returncode, 0, run.stderr)
        run = self.run_tessaly("split", pcm, "--dir", "wavs", env=self.hidden())
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(any(name.endswith(".wav") for name in os.listdir(self.path("wavs"))))
