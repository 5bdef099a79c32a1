# SPDX-License-Identifier: GPL-3.0-or-later
"""Files as recorders write them: 24 and 32-bit integers, 32-bit float, the
extensible header. They are gated as 16-bit audio, rounded and clamped, and
`record` says it converted."""
import struct
import subprocess

from harness import Workspace, log_lines, read_bytes, wave_info


def data_chunk(path):
    data = read_bytes(path)
    at = data.index(b"data")
    size = struct.unpack("<I", data[at + 4:at + 8])[0]
    return data[at + 8:at + 8 + size]


def write_wav(path, tag, channels, rate, bits, frames_bytes, extensible=False):
    block = channels * bits // 8
    if extensible:
        guid = struct.pack("<H", tag) + bytes([0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
        fmt = struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * block, block, bits, 22, bits, 0) + guid
    else:
        fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(frames_bytes))
    body += frames_bytes + (b"\0" if len(frames_bytes) & 1 else b"")
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


class WiderInputs(Workspace):
    def test_wider_files_gate_like_their_16_bit_original(self):
        original = self.make_feed("orig.wav", "--rate", 16000, "--channels", 2, "--bits", 16, "--seconds", 6,
                                  "--bursts", "1:1,3:1.5")
        reference = self.path("ref.WAV")
        self.assertEqual(self.record(reference, "--input", "file:" + original, "--quiet").returncode, 0)
        cases = (("24-bit", ["-b", "24"], "24-bit PCM"), ("32-bit", ["-b", "32"], "32-bit PCM"),
                 ("float", ["-e", "floating-point", "-b", "32"], "32-bit float"))
        for name, sox_args, said in cases:
            with self.subTest(name):
                wide = self.path(name + ".wav")
                subprocess.run(["sox", original, *sox_args, wide], check=True)
                out = self.path(name + "-out.WAV")
                run = self.record(out, "--input", "file:" + wide)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(said + " read as 16-bit", run.stderr)
                self.assertEqual(wave_info(out)[:3], (2, 2, 16000))
                self.assertEqual(data_chunk(out), data_chunk(reference))
                self.assertEqual(len(log_lines(self.path(name + "-out.LOG"))), 2)

    def test_conversion_rounds_and_clamps(self):
        # Full-scale samples, ones past it (to infinity), values that round,
        # and ties, which go away from zero in every kind.
        ints24 = [0x7FFFFF, -0x800000, 0x000080, 0x00007F, -0x000081, -0x000080, -0x00007F, 0x000180]
        raw24 = b"".join(struct.pack("<i", v)[:3] for v in ints24)
        expected24 = [32767, -32768, 1, 0, -1, -1, 0, 2]
        ints32 = [0x7FFFFFFF, -0x80000000, 0x8000, -0x8000, 0x7FFF, -0x7FFF, -0x18000]
        raw32 = b"".join(struct.pack("<i", v) for v in ints32)
        expected32 = [32767, -32768, 1, -1, 0, 0, -2]
        floats = [1.0, 1.5, -1.0, -2.0, 0.5 / 32768, float("nan"), -0.5 / 32768, -1.5 / 32768,
                  1e30, -1e30, float("inf"), float("-inf"), 3.4e38]
        raw_float = b"".join(struct.pack("<f", v) for v in floats)
        expected_float = [32767, 32767, -32768, -32768, 1, 0, -1, -2, 32767, -32768, 32767, -32768, 32767]
        cases = (
            ("int24.wav", 1, 24, raw24, False, expected24),
            ("ext24.wav", 1, 24, raw24, True, expected24),
            ("int32.wav", 1, 32, raw32, False, expected32),
            ("float.wav", 3, 32, raw_float, False, expected_float),
            ("extfloat.wav", 3, 32, raw_float, True, expected_float),
        )
        for name, tag, bits, raw, extensible, expected in cases:
            with self.subTest(name):
                path = self.path(name)
                write_wav(path, tag, 1, 8000, bits, raw, extensible)
                out = self.path("c-" + name[:-4] + ".WAV")
                run = self.record(out, "--input", "file:" + path, "--squelch", 0, "--anticlip", 0, "--pip", 0,
                                  "--quiet")
                self.assertEqual(run.returncode, 0, run.stderr)
                got = list(struct.unpack(f"<{len(expected)}h", data_chunk(out)))
                self.assertEqual(got, expected)

    def test_other_sample_kinds_are_refused_with_a_reason(self):
        cases = (("float64.wav", 3, 64, "64-bit float"), ("12bit.wav", 1, 12, "12 bits"))
        for name, tag, bits, text in cases:
            with self.subTest(name):
                path = self.path(name)
                write_wav(path, tag, 1, 8000, bits if bits % 8 == 0 else 16, b"\0" * 64)
                if bits == 12:
                    data = bytearray(read_bytes(path))
                    data[34:36] = struct.pack("<H", 12)   # 12 valid bits declared in a 16-bit block
                    with open(path, "wb") as f:
                        f.write(data)
                run = self.record(self.path("x.WAV"), "--input", "file:" + path)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(text, run.stderr)
