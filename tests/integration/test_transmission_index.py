# SPDX-License-Identifier: GPL-3.0-or-later
"""The index beside the log, `tessaly split`, live split and the program run
for each transmission file: the slices tile the data chunk, the files hold
exactly those samples (checked with Python's wave and ffprobe, not our own
reader), and the user's program never changes the recording."""
import json
import math
import os
import signal
import struct
import subprocess
import wave

from harness import PATIENCE_S, TESSALY, Workspace, log_lines, read_bytes

ZONE = "CET-1"   # UTC+1 without daylight saving, needing no zone files
START = "2026-03-04T05:06:07"
BURSTS = "2:3,8:1.5,14:2,14.2:0.5"   # the last two run together: one transmission


def data_chunk(path):
    """(offset, bytes) of the data chunk, read from the RIFF layout."""
    raw = read_bytes(path)
    pos = 12
    while pos + 8 <= len(raw):
        size = struct.unpack("<I", raw[pos + 4:pos + 8])[0]
        if raw[pos:pos + 4] == b"data":
            return pos + 8, size
        pos += 8 + size + (size & 1)
    raise AssertionError("no data chunk in " + path)


def index_objects(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def write_stereo_feed(path, rate, seconds, bursts):
    """16-bit stereo silence with tone bursts (start, length, channel 0 or 1)."""
    frames = [[0, 0] for _ in range(int(rate * seconds))]
    for start, length, channel in bursts:
        for i in range(int(start * rate), int((start + length) * rate)):
            frames[i][channel] = int(12000 * math.sin(2 * math.pi * 440 * i / rate))
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<hh", *f) for f in frames))


def ffprobe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:format_tags:stream_tags",
                          "-of", "json", path], capture_output=True, text=True, check=True).stdout
    info = json.loads(out)
    tags = dict(info["format"].get("tags", {}))
    for stream in info.get("streams", []):
        tags.update(stream.get("tags", {}))
    return float(info["format"]["duration"]), {k.lower(): v for k, v in tags.items()}


MEASURE_SPOOL = """#!/usr/bin/env python3
import os
fds = "/proc/%d/fd" % os.getppid()
sizes = [os.stat(os.path.join(fds, fd)).st_size for fd in os.listdir(fds)
         if os.readlink(os.path.join(fds, fd)).startswith("{live}/") and
         os.readlink(os.path.join(fds, fd)).endswith("(deleted)")]
with open("{out}", "a") as f:
    f.write("%d\\n" % sum(sizes))
"""


class IndexCase(Workspace):
    def setUp(self):
        super().setUp()
        self.env["TZ"] = ZONE
        self.feed = self.make_feed("feed.wav", "--seconds", 20, "--bursts", BURSTS)

    def gate(self, name="out.WAV", *args, feed=None, check=True):
        run = self.record(self.path(name), "--input", "file:" + (feed or self.feed), "--start", START, *args)
        if check:
            self.assertEqual(run.returncode, 0, run.stderr)
        return run

    def split(self, recording, *args):
        return subprocess.run([TESSALY, "split", recording, *args], capture_output=True, text=True, env=self.env,
                              cwd=self.dir, timeout=PATIENCE_S)

    def tree(self, folder):
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


class TheIndex(IndexCase):
    def assert_tiles(self, objects, data_frames):
        position = 0
        for o in objects:
            self.assertEqual(o["offset_frames"], position, o)
            position += o["frames"]
        self.assertEqual(position, data_frames)

    def test_slices_tile_the_data_chunk_with_times_levels_and_log_lines(self):
        rec = self.path("pcm.WAV")
        self.gate("pcm.WAV", "--pip", "1")
        objects = index_objects(self.path("pcm.jsonl"))
        with wave.open(rec, "rb") as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (1, 2, 8000))
            self.assert_tiles(objects, w.getnframes())
        lines = log_lines(self.path("pcm.LOG"))
        self.assertEqual([o["log"] for o in objects], lines)
        self.assertEqual(len(objects), 3)
        first = objects[0]
        # The first opening is two seconds into a file that began at START (local, UTC+1).
        self.assertTrue(first["start"].startswith("2026-03-04T05:06:09."), first["start"])
        self.assertTrue(first["start"].endswith("+01:00"), first["start"])
        self.assertEqual(first["start_utc"], first["start"][:-6].replace("05:06:09", "04:06:09") + "Z")
        self.assertAlmostEqual(first["duration"], first["frames"] / 8000, places=3)
        self.assertEqual((first["channel"], first["format"]), ("", "8000 Hz mono 16-bit"))
        self.assertEqual(first["source"], "file:" + self.feed)
        self.assertLess(first["rms_dbfs"], first["peak_dbfs"])
        self.assertLess(first["peak_dbfs"], 0)

    def test_a_codec_recording_tiles_in_capture_frames_and_coded_bytes(self):
        self.gate("alaw.WAV", "--format", "alaw")
        objects = index_objects(self.path("alaw.jsonl"))
        _, data_bytes = data_chunk(self.path("alaw.WAV"))
        self.assert_tiles(objects, data_bytes)   # one coded byte per frame
        position = 0
        for o in objects:
            self.assertEqual((o["offset_bytes"], o["bytes"]), (position, o["frames"]))
            position += o["bytes"]
        # IMA ADPCM: silence finishes each transmission's last block, so its
        # slice is whole blocks and the coded bytes tile the data chunk too.
        self.gate("ima.WAV", "--format", "ima-adpcm")
        objects = index_objects(self.path("ima.jsonl"))
        _, data_bytes = data_chunk(self.path("ima.WAV"))
        position = 0
        for o in objects:
            self.assertEqual((o["offset_bytes"], o["bytes"] % 256, o["frames"] % 505), (position, 0, 0), o)
            position += o["bytes"]
        self.assertEqual(position, data_bytes)

    def test_stereo_transmissions_name_their_channel(self):
        feed = self.path("stereo.wav")
        write_stereo_feed(feed, 8000, 10, [(1, 1.5, 0), (5, 1.5, 1)])
        self.gate("st.WAV", feed=feed)
        objects = index_objects(self.path("st.jsonl"))
        self.assertEqual([o["channel"] for o in objects], ["Left", "Right"])
        self.assertEqual([o["log"] for o in objects], log_lines(self.path("st.LOG")))
        self.assertTrue(objects[0]["log"].endswith("   Left") and objects[1]["log"].endswith("   Right"))
        with wave.open(self.path("st.WAV"), "rb") as w:
            self.assert_tiles(objects, w.getnframes())

    def test_the_setting_turns_it_off(self):
        self.write_settings(TransmissionIndex=0)
        self.gate("off.WAV")
        self.assertTrue(log_lines(self.path("off.LOG")))
        self.assertFalse(os.path.exists(self.path("off.jsonl")))


class Split(IndexCase):
    def setUp(self):
        super().setUp()
        self.rec = self.path("rec.WAV")
        self.gate("rec.WAV", "--pip", "1")
        self.objects = index_objects(self.path("rec.jsonl"))

    def test_wav_files_are_the_slices_sample_for_sample(self):
        run = self.split(self.rec)
        self.assertEqual(run.returncode, 0, run.stderr)
        folder = self.path("rec")
        names = ["20260304-050609", "20260304-050615", "20260304-050621"]
        self.assertEqual(self.tree(folder), sorted(n + e for n in names for e in (".json", ".wav")))
        with wave.open(self.rec, "rb") as w:
            audio = w.readframes(w.getnframes())
        for name, o in zip(names, self.objects):
            with wave.open(os.path.join(folder, name + ".wav"), "rb") as w:
                self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (1, 2, 8000))
                got = w.readframes(w.getnframes())
            self.assertEqual(got, audio[o["offset_frames"] * 2:(o["offset_frames"] + o["frames"]) * 2], name)
            with open(os.path.join(folder, name + ".json")) as f:
                self.assertEqual(json.load(f), o)

    def test_encoded_files_decode_with_their_length_and_tags(self):
        # (format, extension, how far the decoded length may stray: encoder frames)
        for fmt, ext, slack in (("flac", ".flac", 0.001), ("opus", ".opus", 0.03), ("mp3", ".mp3", 0.25)):
            with self.subTest(fmt):
                folder = self.path("out-" + fmt)
                run = self.split(self.rec, "--format", fmt, "--dir", folder, "--min-duration", "2.6")
                self.assertEqual(run.returncode, 0, run.stderr)
                kept = [o for o in self.objects if o["duration"] >= 2.6]
                self.assertEqual(len(kept), 2)
                files = [n for n in self.tree(folder) if n.endswith(ext)]
                self.assertEqual(len(files), len(kept))
                for name, o in zip(files, kept):
                    duration, tags = ffprobe(os.path.join(folder, name))
                    self.assertAlmostEqual(duration, o["duration"], delta=slack)
                    self.assertEqual((tags["start"], tags["log"]), (o["start"], o["log"]))
                    self.assertEqual(tags["duration"], "%.3f" % o["duration"])

    def test_a_compressed_recording_is_decoded_first(self):
        self.gate("ima.WAV", "--format", "ima-adpcm", "--pip", "1")
        run = self.split(self.path("ima.WAV"))
        self.assertEqual(run.returncode, 0, run.stderr)
        objects = index_objects(self.path("ima.jsonl"))
        wavs = [n for n in self.tree(self.path("ima")) if n.endswith(".wav")]
        self.assertEqual(len(wavs), len(objects))
        for name, o in zip(wavs, objects):
            with wave.open(os.path.join(self.path("ima"), name), "rb") as w:
                self.assertEqual((w.getframerate(), w.getnframes()), (8000, o["frames"]))

    def test_without_an_index_the_log_gives_approximate_cuts(self):
        os.unlink(self.path("rec.jsonl"))
        run = self.split(self.rec)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("whole seconds", run.stderr)
        self.assertEqual(len([n for n in self.tree(self.path("rec")) if n.endswith(".wav")]), len(self.objects))

    def test_bad_input_is_one_line_and_leaves_nothing(self):
        with open(self.path("text.WAV"), "w") as f:
            f.write("not audio\n")
        with open(self.path("text.jsonl"), "w") as f:
            f.write(json.dumps(self.objects[0]) + "\n")
        wrong = [dict(o) for o in self.objects]
        wrong[1]["offset_frames"] += 100
        os.link(self.rec, self.path("gap.WAV"))
        with open(self.path("gap.jsonl"), "w") as f:
            f.write("".join(json.dumps(o) + "\n" for o in wrong))
        too_long = [dict(o) for o in self.objects]
        too_long[-1]["frames"] += 8000
        os.link(self.rec, self.path("long.WAV"))
        with open(self.path("long.jsonl"), "w") as f:
            f.write("".join(json.dumps(o) + "\n" for o in too_long))
        cases = (
            ("no such file", "none.WAV", "does not exist"),
            ("not a WAV", "text.WAV", "not a WAV"),
            ("a gap in the index", "gap.WAV", "line 2: starts at frame"),
            ("an index longer than the file", "long.WAV", "does not match"),
        )
        for name, rec, said in cases:
            with self.subTest(name):
                folder = self.path("dir-" + rec)
                run = self.split(self.path(rec), "--dir", folder)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertIn(said, run.stderr)
                self.assertEqual(self.tree(folder), [])

    def test_files_of_an_earlier_split_are_never_replaced(self):
        folder = self.path("rec")
        os.mkdir(folder)
        with open(os.path.join(folder, "20260304-050615.wav"), "w") as f:
            f.write("mine")
        run = self.split(self.rec)
        self.assertEqual(run.returncode, 1)
        self.assertIn("exists already", run.stderr)
        self.assertEqual(self.tree(folder), ["20260304-050615.wav"])
        self.assertEqual(read_bytes(os.path.join(folder, "20260304-050615.wav")), b"mine")


HOOK = """#!/bin/sh
printf '%s\\n' "$1" >> "{out}"
printf '%s\\n' "$TESSALY_TRANSMISSION" >> "{out}"
"""


class LiveSplit(IndexCase):
    def hook(self, name, body):
        path = self.path(name)
        with open(path, "w") as f:
            f.write(body)
        os.chmod(path, 0o755)
        return path

    def test_each_transmission_is_written_and_handed_to_the_program_once(self):
        out = self.path("hook.out")
        hook = self.hook("hook.sh", HOOK.format(out=out))
        live = self.path("live")
        run = self.gate("rec.WAV", "--split", live, "--on-transmission", hook)
        objects = index_objects(self.path("rec.jsonl"))
        with open(out) as f:
            lines = f.read().splitlines()
        calls = sorted(zip(lines[0::2], lines[1::2]))
        self.assertEqual(len(calls), len(objects), run.stderr)
        with wave.open(self.path("rec.WAV"), "rb") as w:
            audio = w.readframes(w.getnframes())
        for (path, env), o in zip(calls, objects):
            self.assertEqual(json.loads(env), o)
            with open(path[:-4] + ".json") as f:
                self.assertEqual(json.load(f), o)
            with wave.open(path, "rb") as w:
                got = w.readframes(w.getnframes())
            self.assertEqual(got, audio[o["offset_frames"] * 2:(o["offset_frames"] + o["frames"]) * 2])
        self.assertIn("exit status 0", run.stderr)

    def test_live_split_in_an_encoded_format(self):
        live = self.path("live")
        self.gate("rec.WAV", "--split", live, "--split-format", "opus", "--format", "alaw")
        objects = index_objects(self.path("rec.jsonl"))
        files = [n for n in self.tree(live) if n.endswith(".opus")]
        self.assertEqual(len(files), len(objects))
        duration, tags = ffprobe(os.path.join(live, files[0]))
        self.assertAlmostEqual(duration, objects[0]["duration"], delta=0.03)
        self.assertEqual(tags["log"], objects[0]["log"])

    def test_the_copy_of_the_audio_starts_over_behind_a_codec_that_holds_some_back(self):
        # The MP3 encoder holds back silence that opens the next slice, so a
        # transmission's end is never the end of the copy. The program, run
        # after the first file, measures the unnamed copy its parent keeps.
        out = self.path("spool.size")
        live = self.path("live")
        hook = self.hook("measure.py", MEASURE_SPOOL.format(live=live, out=out))
        feed = self.make_feed("spool.wav", "--seconds", 13, "--bursts", "1:4,12:0.5")
        run = self.gate("mp3.WAV", "--format", "mp3-32k", "--realtime", "--split", live, "--on-transmission", hook,
                        feed=feed)
        first = index_objects(self.path("mp3.jsonl"))[0]
        with open(out) as f:
            sizes = [int(line) for line in f.read().split()]
        self.assertEqual(len(sizes), 2, run.stderr)
        # Nothing of the first transmission is kept once its file is out;
        # at most the held-back silence and one block of the next.
        self.assertLess(sizes[0], first["frames"] * 2, run.stderr)

    def test_a_failing_or_hanging_program_changes_nothing_in_the_recording(self):
        self.gate("ref.WAV")
        reference = [read_bytes(self.path("ref" + e)) for e in (".WAV", ".LOG")]

        failing = self.hook("fail.sh", "#!/bin/sh\necho first >&2\necho boom >&2\nexit 3\n")
        run = self.gate("fail.WAV", "--split", self.path("f"), "--on-transmission", failing)
        self.assertEqual([read_bytes(self.path("fail" + e)) for e in (".WAV", ".LOG")], reference)
        self.assertIn("exit status 3: boom", run.stderr)

        hanging = self.hook("hang.sh", "#!/bin/sh\nexec sleep 600\n")
        rec = self.start_record(self.path("hang.WAV"), "--input", "file:" + self.feed, "--start", START, "--split",
                                self.path("h"), "--on-transmission", hanging)
        self.wait_for(lambda: "waiting for" in rec.stderr, what="the wait for the programs", running=rec)
        self.assertIn("waiting for 3 run(s)", rec.stderr)
        # The recording is finished on disk while the programs still run.
        self.assertEqual([read_bytes(self.path("hang" + e)) for e in (".WAV", ".LOG")], reference)
        said = len(rec.stderr)
        rec.send_signal(signal.SIGTERM)
        code, _, stderr = rec.finish()
        self.assertEqual(code, 0, stderr)
        rest = stderr[said:]
        # Two were running and are ended; the third was still waiting.
        self.assertEqual(rest.count("ended with the recording"), 2, rest)
        self.assertEqual(rest.count("not run"), 1, rest)
