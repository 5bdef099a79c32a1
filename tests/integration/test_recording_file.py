# SPDX-License-Identifier: GPL-3.0-or-later
"""Recordings written through the recording file writer, read back by sox and
Python's wave module."""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import wave

BUILD_DIR = os.environ.get("TESSALY_BUILD_DIR", "")
TOOL = os.path.join(BUILD_DIR, "write_recording")


def expected_audio(frames, channels, bits):
    """The tool's test signal, computed independently."""
    out = bytearray()
    for f in range(frames):
        for c in range(channels):
            if bits == 8:
                out.append((f * 3 + c * 50) & 0xFF)
            else:
                out += struct.pack("<H", (f * 97 + c * 1000) & 0xFFFF)
    return bytes(out)


def chunk_ids(path):
    """The ids of the chunks inside the RIFF form, in order."""
    with open(path, "rb") as f:
        data = f.read()
    riff, riff_size, form = struct.unpack_from("<4sI4s", data, 0)
    assert riff == b"RIFF" and form == b"WAVE"
    assert riff_size == len(data) - 8, (riff_size, len(data))
    ids, at = [], 12
    while at < len(data):
        cid, size = struct.unpack_from("<4sI", data, at)
        ids.append(cid)
        at += 8 + size + (size & 1)
    assert at == len(data), "chunks do not end at the end of the file"
    return ids


def soxi(flag, path):
    return subprocess.run(["soxi", flag, path], check=True, capture_output=True,
                          text=True).stdout.strip()


@unittest.skipUnless(os.path.exists(TOOL), "write_recording not built (set TESSALY_BUILD_DIR)")
class RecordingFileReadersTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tessaly-rec-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_formats_read_back_by_outside_readers(self):
        cases = [
            # rate, channels, bits, frames
            (8000, 1, 8, 32769),      # odd data size: one pad byte
            (8000, 1, 8, 0),          # nothing gated through
            (11025, 2, 8, 40000),
            (22050, 1, 16, 50001),
            (44100, 2, 16, 70000),    # several staging blocks and a short last one
        ]
        for rate, channels, bits, frames in cases:
            with self.subTest(rate=rate, channels=channels, bits=bits, frames=frames):
                path = os.path.join(self.dir, f"r{rate}c{channels}b{bits}f{frames}.WAV")
                subprocess.run([TOOL, path, str(rate), str(channels), str(bits), str(frames)],
                               check=True)

                self.assertEqual(chunk_ids(path), [b"fmt ", b"data"])
                with wave.open(path, "rb") as w:
                    self.assertEqual(w.getframerate(), rate)
                    self.assertEqual(w.getnchannels(), channels)
                    self.assertEqual(w.getsampwidth(), bits // 8)
                    self.assertEqual(w.getnframes(), frames)
                    self.assertEqual(w.readframes(frames + 1),
                                     expected_audio(frames, channels, bits))

                self.assertEqual(int(soxi("-r", path)), rate)
                self.assertEqual(int(soxi("-c", path)), channels)
                self.assertEqual(int(soxi("-b", path)), bits)
                self.assertEqual(int(soxi("-s", path)), frames)

    def test_unwritable_path_fails_cleanly(self):
        path = os.path.join(self.dir, "missing", "x.WAV")
        result = subprocess.run([TOOL, path, "8000", "1", "8", "10"], capture_output=True,
                                text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"can't create '{path}': No such file or directory", result.stderr)
        self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    unittest.main()
