# SPDX-License-Identifier: GPL-3.0-or-later
"""The automatic squelch together with what a recording can meet: rotation,
retention, the user's program, codecs and split formats, a full disk and a
stop by signal. Each must go as it goes with a fixed threshold; the files
are read with Python's wave and json, sox and ffprobe, not our own code."""
import json
import os
import signal
import subprocess
import unittest
import wave

from harness import SmallDisk, Workspace, log_lines, sox_info, wave_info

SQUELCH_FIELDS = {"squelch_floor_db", "squelch_margin_db", "squelch_cue"}
# Tones at -30 dBFS over noise at -55 dBFS: the automatic squelch opens on
# each by its level; a fixed -40 dBFS threshold lies between the two.
LOUDNESS = ("--level", -30, "--noise", -55)
FIXED = "-40dB"
HEADER_BYTES = 46  # RIFF, an 18-byte PCM fmt record and the data header
STAGING_BYTES = 32768  # the file receives audio in blocks of this size


def index_objects(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def log_start(line):
    return line.split(",")[1].strip()


def log_end_seconds(line):
    """Position in the file plus duration of a log line, in seconds."""
    fields = [f.strip() for f in line.split(",")]
    h, m, s = (int(x) for x in fields[3][:8].split(":"))
    return h * 3600 + m * 60 + s + float(fields[2])


def riff_sizes(path):
    """(RIFF size, data size, file length) as they lie in a PCM recording."""
    with open(path, "rb") as f:
        head = f.read(HEADER_BYTES)
    return int.from_bytes(head[4:8], "little"), int.from_bytes(head[42:46], "little"), os.path.getsize(path)


def ffprobe(path):
    """The codec of the first audio stream."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name",
                          "-of", "json", path], capture_output=True, text=True, check=True).stdout
    return json.loads(out)["streams"][0]["codec_name"]


def decoded_frames(path, rate):
    """Mono frames ffmpeg decodes from the file at the given rate."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", str(rate), "-"],
                         capture_output=True, check=True).stdout
    return len(raw) // 2


class AutoCase(Workspace):
    def assertHeard(self, objects, auto):
        """The automatic squelch's readings in every index object of an auto
        recording, and in none of a fixed one; the floor is the feed's noise
        in the voice band (less of it at a higher rate), far from the
        lowest reading, which digital silence gives."""
        for obj in objects:
            if not auto:
                self.assertFalse(SQUELCH_FIELDS & obj.keys(), obj)
                continue
            self.assertLessEqual(SQUELCH_FIELDS, obj.keys(), obj)
            self.assertEqual(obj["squelch_cue"], "level", obj)
            self.assertEqual(obj["squelch_margin_db"], 4.0, obj)
            self.assertGreater(obj["squelch_floor_db"], -72, obj)
            self.assertLess(obj["squelch_floor_db"], -53, obj)

    def assertConsistent(self, stem, rate):
        """The WAV, its log and its index agree: one object per line, the
        slices tile the data from its start, the frames are those sox reads.
        The index objects, for further checks."""
        lines = log_lines(stem + ".LOG")
        objects = index_objects(stem + ".jsonl")
        self.assertEqual([o["log"] for o in objects], lines)
        frames = wave_info(stem + ".WAV")[3]
        self.assertEqual(sox_info(stem + ".WAV")[2], frames)
        at = 0
        for obj in objects:
            self.assertEqual(obj["offset_frames"], at, obj)
            at += obj["frames"]
        self.assertEqual(at, frames)
        logged = sum(float(l.split(",")[2]) for l in lines)
        self.assertAlmostEqual(logged, frames / rate, delta=0.1 * len(lines))
        return objects


class AutoWithRotation(AutoCase):
    def test_hourly_rotation_with_auto_goes_as_with_a_fixed_threshold(self):
        # The second tone runs across 06:00:00: it stays whole in the first
        # file, and the files change before the next one. Each transmission
        # is also split live and handed to a program, in both files.
        self.env["TZ"] = "UTC0"
        feed = self.make_feed("feed.wav", "--bits", 16, "--seconds", 60, "--bursts", "5:3,27:6,40:2,55:2",
                              *LOUDNESS)
        files = {"rec-20260304-05": ["05:59:35", "05:59:57"], "rec-20260304-06": ["06:00:10", "06:00:25"]}
        durations = {}
        for squelch in (FIXED, "auto"):
            with self.subTest(squelch=squelch):
                folder = self.path(squelch)
                os.mkdir(folder)
                calls = os.path.join(folder, "calls")
                hook = self.program(squelch + ".sh", f'printf "%s\\n" "$1" >> "{calls}"\n')
                run = self.record(os.path.join(folder, "rec-%Y%m%d-%H"), "--input", "file:" + feed, "--squelch",
                                  squelch, "--start", "2026-03-04T05:59:30Z", "--rotate", "hourly", "--split",
                                  os.path.join(folder, "parts"), "--on-transmission", hook)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn("now recording into " + os.path.join(folder, "rec-20260304-06.WAV"), run.stderr)
                objects = []
                for stem, times in files.items():
                    part = self.assertConsistent(os.path.join(folder, stem), 8000)
                    self.assertEqual([log_start(o["log"]) for o in part], times, stem)
                    self.assertHeard(part, squelch == "auto")
                    objects += part
                self.assertEqual(sorted(n for n in os.listdir(folder) if n.startswith("rec-")),
                                 sorted(s + e for s in files for e in (".LOG", ".WAV", ".jsonl")))
                durations[squelch] = [o["duration"] for o in objects]
                # The tone across the hour and its hang time, whole.
                self.assertAlmostEqual(objects[1]["duration"], 6 + 1, delta=0.1)
                with open(calls) as f:
                    handed = f.read().splitlines()
                parts = sorted(os.path.join(folder, "parts", n) for n in os.listdir(os.path.join(folder, "parts"))
                               if n.endswith(".wav"))
                self.assertEqual(sorted(handed), parts)
                self.assertEqual(len(parts), len(objects))
                for path, obj in zip(parts, objects):
                    self.assertEqual(wave_info(path)[3], obj["frames"], path)
        for fixed, auto in zip(durations[FIXED], durations["auto"]):
            self.assertAlmostEqual(fixed, auto, delta=0.1)


class AutoWithRetention(AutoCase, SmallDisk):
    disk_size = "16m"

    def test_keep_free_deletes_the_oldest_recordings_it_made_with_either_gate(self):
        # 16 kB a second kept whole with --squelch 0: just over 1 MiB a file.
        minute = self.make_feed("minute.wav", "--rate", 8000, "--bits", 16, "--seconds", 66)
        bursts = self.make_feed("bursts.wav", "--rate", 8000, "--bits", 16, "--seconds", 20,
                                "--bursts", "2:3,8:2,14:3", *LOUDNESS)
        pattern = os.path.join(self.mount, "scan-%Y%m%d.WAV")

        def day(number, feed, squelch, *args):
            run = self.record(pattern, "--input", "file:" + feed, "--squelch", squelch, "--start",
                              "2026-03-%02dT10:00:00" % number, "--rotate", "daily", "--quiet", *args)
            self.assertEqual(run.returncode, 0, run.stderr)
            return run, [os.path.join(self.mount, "scan-202603%02d%s" % (number, e)) for e in (".LOG", ".jsonl",
                                                                                              ".WAV")]

        # The oldest made by the automatic squelch, then three kept whole.
        _, first = day(1, bursts, "auto")
        _, second = day(2, minute, 0)
        _, third = day(3, minute, 0)
        _, fourth = day(4, minute, 0)
        stranger = os.path.join(self.mount, "scan-20260305.WAV")
        with open(stranger, "w") as f:
            f.write("notes\n" * 100000)
        st = os.statvfs(self.mount)
        # Room for more than the first two give back, less than the first three.
        target = st.f_bavail * st.f_frsize + (3 << 20) // 2
        run, sixth = day(6, bursts, "auto", "--keep-free", target)
        deleted = [l.split()[3] for l in run.stderr.splitlines() if l.startswith("tessaly record: deleted ")]
        self.assertEqual(deleted, first + second + third, run.stderr)
        for path in fourth + sixth + [stranger]:
            self.assertTrue(os.path.exists(path), path)
        objects = self.assertConsistent(sixth[2][:-4], 8000)
        self.assertEqual(len(objects), 3)
        self.assertHeard(objects, True)


class AutoWithHooks(AutoCase):
    def test_the_program_gets_each_transmission_once_with_the_fixed_gates_fields_and_the_readings(self):
        feed = self.make_feed("feed.wav", "--bits", 16, "--seconds", 12, "--bursts", "1:1,4:1.5,8:1", *LOUDNESS)
        keys = {}
        for squelch in (FIXED, "auto"):
            with self.subTest(squelch=squelch):
                calls = self.path(squelch + ".calls")
                hook = self.program(squelch + ".sh",
                                    f'printf "%s\\n%s\\n" "$1" "$TESSALY_TRANSMISSION" >> "{calls}"\n')
                out = self.path(squelch + ".WAV")
                run = self.record(out, "--input", "file:" + feed, "--squelch", squelch, "--start",
                                  "2026-03-04T05:06:07", "--split", self.path(squelch), "--on-transmission", hook)
                self.assertEqual(run.returncode, 0, run.stderr)
                objects = self.assertConsistent(out[:-4], 8000)
                self.assertEqual(len(objects), 3)
                self.assertHeard(objects, squelch == "auto")
                with open(calls) as f:
                    lines = f.read().splitlines()
                handed = list(zip(lines[0::2], lines[1::2]))
                # Each transmission once.
                self.assertEqual(len({path for path, _ in handed}), len(handed))
                self.assertEqual(len(handed), len(objects))
                with wave.open(out, "rb") as w:
                    audio = w.readframes(w.getnframes())
                for (path, text), obj in zip(sorted(handed), objects):
                    self.assertEqual(json.loads(text), obj)
                    with open(path[:-4] + ".json") as f:
                        self.assertEqual(json.load(f), obj)
                    with wave.open(path, "rb") as w:
                        self.assertEqual(w.readframes(w.getnframes()),
                                         audio[obj["offset_frames"] * 2:(obj["offset_frames"] + obj["frames"]) * 2])
                keys[squelch] = {frozenset(o) for o in objects}
        self.assertEqual(keys["auto"], {k | SQUELCH_FIELDS for k in keys[FIXED]})


class AutoWithCodecs(AutoCase):
    def test_compressed_recordings_and_split_formats_gate_as_the_pcm_recording(self):
        feed = self.make_feed("feed.wav", "--bits", 16, "--seconds", 12, "--bursts", "1:2,5:1.5,9:1", *LOUDNESS)
        reference = self.path("pcm.WAV")
        run = self.record(reference, "--input", "file:" + feed, "--squelch", "auto", "--quiet")
        self.assertEqual(run.returncode, 0, run.stderr)
        expected = self.assertConsistent(reference[:-4], 8000)
        self.assertEqual(len(expected), 3)
        # (recording format, its codec in ffprobe, frames it may add or hold
        # back at the end, split format, its codec, frames its decoder may
        # add or trim)
        cases = (("ima-adpcm", "adpcm_ima_wav", 1010, "flac", "flac", 0),
                 ("alaw", "pcm_alaw", 4, "opus", "opus", 16),
                 ("gsm610", "gsm_ms", 640, "wav", "pcm_s16le", 0),
                 ("mp3-32k", "mp3", 1105 + 8 * 576, "mp3", "mp3", 16))
        for fmt, codec, slack, split_format, split_codec, split_slack in cases:
            with self.subTest(format=fmt, split=split_format):
                out = self.path(fmt + ".WAV")
                folder = self.path(fmt)
                run = self.record(out, "--input", "file:" + feed, "--squelch", "auto", "--format", fmt, "--quiet",
                                  "--split", folder, "--split-format", split_format)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(ffprobe(out), codec)
                objects = index_objects(out[:-4] + ".jsonl")
                self.assertEqual([o["log"] for o in objects], log_lines(out[:-4] + ".LOG"))
                # The gate hears the capture, before the codec: the same
                # transmissions, opened at the same floor.
                self.assertEqual([log_start(o["log"]) for o in objects], [log_start(o["log"]) for o in expected])
                # A slice ends once the file holds all of it: behind a codec,
                # after silence that pushes out what it holds back.
                for obj, ref in zip(objects, expected):
                    for key in SQUELCH_FIELDS:
                        self.assertEqual(obj[key], ref[key], key)
                    self.assertGreaterEqual(obj["frames"], ref["frames"] - 1, obj)
                    self.assertLessEqual(obj["frames"], ref["frames"] + slack, obj)
                listed = objects[-1]["offset_frames"] + objects[-1]["frames"]
                self.assertAlmostEqual(decoded_frames(out, 8000), listed, delta=slack)
                files = sorted(n for n in os.listdir(folder) if n.endswith("." + split_format))
                self.assertEqual(len(files), len(objects), files)
                for name, obj in zip(files, objects):
                    path = os.path.join(folder, name)
                    self.assertEqual(ffprobe(path), split_codec, name)
                    self.assertAlmostEqual(decoded_frames(path, 8000), obj["frames"], delta=split_slack, msg=name)


class AutoOnAFullDisk(AutoCase, SmallDisk):
    disk_size = "16m"
    RATE = 48000

    def feed(self, seconds):
        # Tones of 4 s every 6 s, 16-bit stereo: 160 kB of each second kept.
        bursts = ",".join("%d.5:4" % s for s in range(0, seconds - 5, 6))
        return self.make_feed("feed.wav", "--rate", self.RATE, "--channels", 2, "--bits", 16, "--seconds", seconds,
                              "--bursts", bursts, *LOUDNESS)

    def assertKeptWhatItListed(self, out, auto=True):
        """The header describes the data, every logged line's audio is in it,
        and the index lists what the log lists, each with the readings."""
        riff, data, length = riff_sizes(out)
        self.assertEqual(riff, HEADER_BYTES - 8 + data + (data & 1))
        self.assertGreaterEqual(length, HEADER_BYTES + data)
        self.assertEqual(data % 4, 0)
        frames = data // 4
        self.assertEqual(sox_info(out)[2], frames)
        self.assertEqual(wave_info(out)[3], frames)
        lines = log_lines(out[:-4] + ".LOG")
        for line in lines:
            self.assertLessEqual(log_end_seconds(line), frames / self.RATE + 0.05, line)
        # A transmission the full disk kept out of one is in neither.
        objects = index_objects(out[:-4] + ".jsonl")
        self.assertEqual([o["log"] for o in objects], lines)
        for obj in objects:
            self.assertLessEqual(obj["offset_frames"] + obj["frames"], frames, obj)
        self.assertHeard(objects, auto)
        return lines, objects

    def test_gated_flat_out_it_stops_before_the_disk_is_full(self):
        feed = self.feed(150)
        out = os.path.join(self.mount, "rec.WAV")
        run = self.record(out, "--input", "file:" + feed, "--squelch", "auto", "--quiet")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stderr.strip().splitlines(),
                         ["tessaly record: disk-paused: Recording paused. Disk nearly full."])
        lines, objects = self.assertKeptWhatItListed(out)
        # The guard stops while there is room: every transmission is listed.
        self.assertTrue(lines)
        self.assertGreater(os.statvfs(self.mount).f_bavail, 0)

    def test_a_disk_filled_by_another_program_stops_it_with_what_it_wrote(self):
        # The blocks that no longer fit are lost inside the open
        # transmission: its line must end where the file does.
        feed = self.feed(60)
        for squelch in (FIXED, "auto"):
            with self.subTest(squelch=squelch):
                folder = os.path.join(self.mount, squelch)
                os.mkdir(folder)
                out = os.path.join(folder, "rec.WAV")
                rec = self.start_record(out, "--input", "file:" + feed, "--squelch", squelch, "--realtime", "--quiet")
                # Inside the first transmission (nothing before it is kept)...
                self.wait_for_size(out, HEADER_BYTES + 3 * STAGING_BYTES, running=rec)
                # ...everything that is left, at once: faster than the free-space guard looks.
                filler = self.fill()
                code, _, stderr = rec.finish()
                os.remove(filler)
                self.assertEqual(code, 1, stderr)
                self.assertRegex(stderr,
                                 r"Recording paused\. Disk nearly full\.|can't write '.*': No space left on device")
                self.assertKeptWhatItListed(out, squelch == "auto")


class AutoStoppedBySignal(AutoCase):
    def test_a_signal_inside_a_transmission_closes_the_file_and_logs_it_with_the_readings(self):
        rate = 48000
        # One long tone (shorter than the bound after which a carrier that
        # does not move becomes the floor); the stop comes inside it.
        feed = self.make_feed("feed.wav", "--rate", rate, "--bits", 16, "--seconds", 30, "--bursts", "1:15",
                              *LOUDNESS)
        for sig, fmt in ((signal.SIGINT, None), (signal.SIGTERM, None), (signal.SIGTERM, "ima-adpcm")):
            with self.subTest(signal=sig.name, format=fmt or "pcm"):
                out = self.path("%s-%s.WAV" % (sig.name, fmt or "pcm"))
                rec = self.start_record(out, "--input", "file:" + feed, "--squelch", "auto", "--realtime",
                                        *(["--format", fmt] if fmt else []))
                # Nothing before the tone is kept: a file this long is inside it.
                self.wait_for_size(out, STAGING_BYTES // 2, running=rec)
                rec.send_signal(sig)
                code, _, stderr = rec.finish()
                self.assertEqual(code, 0, stderr)
                self.assertIn("stopped by " + sig.name, stderr)
                if fmt:
                    objects = index_objects(out[:-4] + ".jsonl")
                    self.assertEqual([o["log"] for o in objects], log_lines(out[:-4] + ".LOG"))
                    self.assertEqual(ffprobe(out), "adpcm_ima_wav")
                    # All it lists is in the file; the close adds at most the
                    # rest of the codec's last block.
                    decoded = decoded_frames(out, rate)
                    self.assertGreaterEqual(decoded, objects[0]["frames"])
                    self.assertLess(decoded, objects[0]["frames"] + rate // 10)
                else:
                    riff, data, length = riff_sizes(out)
                    self.assertEqual((riff, length), (HEADER_BYTES - 8 + data, HEADER_BYTES + data))
                    objects = self.assertConsistent(out[:-4], rate)
                self.assertEqual(len(objects), 1)
                self.assertHeard(objects, True)
                self.assertEqual(objects[0]["offset_frames"], 0)
                self.assertLess(objects[0]["duration"], 15)


if __name__ == "__main__":
    unittest.main()
