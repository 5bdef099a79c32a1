# SPDX-License-Identifier: GPL-3.0-or-later
"""Recording through every format on offer, checked with ffprobe, ffmpeg and
sox: codec, rate, channels, the two-chunk layout, the decoded length against
the PCM recording of the same feed, and the decoded audio against it."""
import array
import math
import os
import subprocess
import unittest

from harness import TESSALY, Workspace, chunk_ids

# What ffprobe calls each format tag.
CODEC_NAMES = {0x0001: None, 0x0002: "adpcm_ms", 0x0006: "pcm_alaw", 0x0007: "pcm_mulaw",
               0x0011: "adpcm_ima_wav", 0x0031: "gsm_ms", 0x0055: "mp3"}

# Lowest signal-to-noise ratio (dB) of the decoded audio against the PCM
# recording, on a 1 kHz tone at -12 dBFS over uniform noise at -45 dBFS.
# Measured with Debian 12's FFmpeg 5.1 and LAME 3.100 (lowest of both
# sources and both decoders): 16-bit PCM 29 (to 8000 Hz, which drops the
# noise above 4 kHz) to 43 or exact, 8-bit PCM 26-30, A-law 35-39, mu-law
# 38-42, IMA ADPCM 25-31, MS ADPCM 24-30, GSM 6.10 7, MP3 23-26. GSM 6.10
# and MP3 model what is heard rather than the waveform, so their floors are
# low; each floor sits a few dB under what was measured.
SNR_FLOOR_DB = {
    "pcm16": 25, "pcm8": 22, "alaw": 30, "mulaw": 30, "ima-adpcm": 20, "ms-adpcm": 20,
    "gsm610": 4, "mp3-32k": 18, "mp3-64k": 20, "mp3-128k": 20,
}
# How far apart the decoded and the PCM audio may start, in samples at the
# PCM rate: LAME's encoder delay is 1105 samples, everything else adds none
# beyond a resampler's few.
MAX_LAG = {"mp3": 2600}
DEFAULT_MAX_LAG = 48
# sox has no MP3-in-WAV reader.
SOX_CANT_READ = ("mp3",)


def formats_for(env, rate, channels, bits):
    out = subprocess.run([TESSALY, "formats", "--rate", str(rate), "--channels", str(channels), "--bits", str(bits)],
                         capture_output=True, text=True, check=True, env=env).stdout
    rows = []
    for line in out.splitlines():
        name, tag, description = line.split("  ", 2)
        rows.append((name, int(tag, 16), description))
    return rows


def fmt_record(path):
    """(fmt chunk size, format tag, channels, rate, block align, extra size)."""
    with open(path, "rb") as f:
        data = f.read(64)
    assert data[12:16] == b"fmt ", data[:16]
    size = int.from_bytes(data[16:20], "little")
    field = lambda at, n: int.from_bytes(data[20 + at:20 + at + n], "little")
    extra = field(16, 2) if size >= 18 else 0
    return size, field(0, 2), field(2, 2), field(4, 4), field(12, 2), extra


def ffprobe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "stream=codec_name,sample_rate,channels", "-of", "default=nw=1", path],
                         capture_output=True, text=True, check=True).stdout
    fields = dict(l.split("=", 1) for l in out.splitlines() if "=" in l)
    return fields["codec_name"], int(fields["sample_rate"]), int(fields["channels"])


def decode(tool, path, rate, channels):
    """Signed 16-bit samples, interleaved, at the given rate."""
    if tool == "ffmpeg":
        cmd = ["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", str(channels), "-ar", str(rate), "-"]
    else:
        cmd = ["sox", "-V1", path, "-t", "raw", "-e", "signed", "-b", "16", "-L", "-c", str(channels),
               "-r", str(rate), "-"]
    raw = subprocess.run(cmd, capture_output=True, check=True).stdout
    samples = array.array("h")
    samples.frombytes(raw[:len(raw) // 2 * 2])
    return samples


def own_rate_frames(tool, path, rate, channels):
    """Frames decoded at the file's own rate (no resampling)."""
    return len(decode(tool, path, rate, channels)) // channels


def best_lag(ref, out, max_lag, channels):
    """The shift of `out` against `ref` (in frames) that lines them up best,
    searched on a window around the start of the first tone burst."""
    start = max(0, len(ref) // (channels * 20))
    window = 1200 * channels
    seg = ref[start * channels:start * channels + window]
    best, best_score = 0, -math.inf
    for lag in range(0, max_lag + 1):
        at = (start + lag) * channels
        cand = out[at:at + window]
        if len(cand) < len(seg):
            break
        score = sum(a * b for a, b in zip(seg, cand))
        if score > best_score:
            best, best_score = lag, score
    return best


def snr_db(ref, out, lag, channels):
    n = min(len(ref), len(out) - lag * channels)
    shifted = out[lag * channels:lag * channels + n]
    signal = sum(float(v) * v for v in ref[:n])
    noise = sum((float(a) - b) ** 2 for a, b in zip(ref[:n], shifted))
    return math.inf if noise == 0 else 10 * math.log10(signal / noise)


class CompressionFormats(Workspace):
    # Sources: one that every format is offered for, and a stereo 8-bit one
    # for the codecs that keep the channels.
    SOURCES = ((22050, 1, 16), (11025, 2, 8))
    SECONDS = 5

    def record_as(self, feed, name):
        out = self.path(name + ".WAV")
        run = self.record(out, "--input", "file:" + feed, "--squelch", 0, "--format", name, "--quiet", "--overwrite")
        self.assertEqual(run.returncode, 0, run.stderr)
        return out

    def check_format(self, name, tag, source, feed, ref, ref_frames):
        rate, channels, bits = source
        out = self.record_as(feed, name)

        # Layout: exactly a fmt chunk of 18 + extra bytes and a data chunk.
        self.assertEqual(chunk_ids(out), ["fmt ", "data"])
        fmt_size, file_tag, file_channels, file_rate, block_align, extra = fmt_record(out)
        self.assertEqual(file_tag, tag)
        self.assertEqual(fmt_size, 18 + extra)

        codec, probed_rate, probed_channels = ffprobe(out)
        expected_codec = CODEC_NAMES[tag] or ("pcm_u8" if name.endswith("-8") else "pcm_s16le")
        self.assertEqual(codec, expected_codec)
        self.assertEqual(probed_channels, channels)
        if name.startswith("pcm-"):
            self.assertEqual(probed_rate, int(name.split("-")[1]))
        elif name == "gsm610":
            self.assertEqual(probed_rate, 8000)
        else:
            self.assertEqual(probed_rate, rate)

        # Length: the decoded audio lasts as long as the PCM recording, give
        # or take what a codec holds back. Silence after the transmission
        # pushes it out (the rest of a block, the resampler's filter, the MP3
        # encoder's look-ahead of a few frames) and the close pads what is
        # left to a whole block. MP3 adds the encoder's start-up delay.
        if tag == 0x0055:
            slack_frames = 1105 + 8 * (1152 if probed_rate >= 32000 else 576)
        elif tag in (0x0002, 0x0011, 0x0031):
            slack_frames = 2 * int.from_bytes(open(out, "rb").read(40)[38:40], "little")   # samples per block
        elif file_rate != rate:
            slack_frames = 4 + 64 * file_rate // rate   # the resampler's filter, in source frames
        else:
            slack_frames = 4
        tools = ["ffmpeg"] + ([] if codec in SOX_CANT_READ else ["sox"])
        floor = SNR_FLOOR_DB[("pcm" + name.split("-")[2]) if name.startswith("pcm-") else name]
        for tool in tools:
            with self.subTest(tool=tool):
                frames = own_rate_frames(tool, out, probed_rate, channels)
                self.assertAlmostEqual(frames / probed_rate, ref_frames / rate,
                                       delta=(slack_frames + 1) / probed_rate)
                decoded = decode(tool, out, rate, channels)
                lag = best_lag(ref, decoded, MAX_LAG.get(codec, DEFAULT_MAX_LAG), channels)
                snr = snr_db(ref, decoded, lag, channels)
                print(f"{name} {rate}/{channels}/{bits} {tool}: SNR {snr:.1f} dB, lag {lag}")
                self.assertGreater(snr, floor)

    def test_every_offered_format_decodes_like_the_pcm_recording(self):
        for source in self.SOURCES:
            rate, channels, bits = source
            feed = self.make_feed(f"feed-{rate}-{channels}-{bits}.wav", "--rate", rate, "--channels", channels,
                                  "--bits", bits, "--seconds", self.SECONDS, "--bursts", "0.7:1.5,3:1.2",
                                  "--noise", -45)
            ref_path = self.path(f"ref-{rate}-{channels}-{bits}.WAV")
            run = self.record(ref_path, "--input", "file:" + feed, "--squelch", 0, "--quiet")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(fmt_record(ref_path)[:4], (18, 1, channels, rate))
            ref = decode("ffmpeg", ref_path, rate, channels)
            ref_frames = len(ref) // channels
            self.assertGreater(ref_frames, rate * (self.SECONDS - 1))

            offered = formats_for(self.env, rate, channels, bits)
            names = [n for n, _, _ in offered]
            if channels == 1:
                for expected in ("ima-adpcm", "ms-adpcm", "alaw", "mulaw", "gsm610"):
                    self.assertIn(expected, names)
            else:
                self.assertNotIn("gsm610", names)
            for name, tag, _ in offered:
                if channels == 2 and name.startswith("pcm-") and name != "pcm-48000-16":
                    continue   # the PCM conversions are covered by the mono source
                with self.subTest(source=source, format=name):
                    self.check_format(name, tag, source, feed, ref, ref_frames)


class CompressionRefusals(Workspace):
    def test_unknown_name_is_a_usage_error_with_the_list(self):
        feed = self.make_feed("f.wav", "--seconds", 1)
        out = self.path("x.WAV")
        run = self.record(out, "--input", "file:" + feed, "--format", "ogg")
        self.assertEqual(run.returncode, 2)
        self.assertIn("unknown format 'ogg'", run.stderr)
        self.assertIn("ima-adpcm", run.stderr)
        self.assertFalse(os.path.exists(out))

    def test_format_the_source_cannot_become_fails_before_anything_is_created(self):
        feed = self.make_feed("st.wav", "--channels", 2, "--seconds", 1)
        out = self.path("x.WAV")
        run = self.record(out, "--input", "file:" + feed, "--format", "gsm610")
        self.assertEqual(run.returncode, 1)
        lines = [l for l in run.stderr.splitlines() if l.strip()]
        self.assertEqual(len(lines), 1, run.stderr)
        self.assertIn("The requested operation cannot be performed.", lines[0])
        self.assertFalse(os.path.exists(out))

    def test_settings_with_compression_off_do_not_stop_format(self):
        self.write_settings(Compression=0)
        feed = self.make_feed("f.wav", "--seconds", 2, "--bursts", "0.5:1")
        out = self.path("x.WAV")
        run = self.record(out, "--input", "file:" + feed, "--format", "alaw", "--quiet")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(ffprobe(out)[0], "pcm_alaw")
        with open(self.path("config/tessaly/QUORVEL.INI")) as f:
            self.assertEqual(f.read(), "[INIT]\nCompression=0\n")


if __name__ == "__main__":
    unittest.main()
