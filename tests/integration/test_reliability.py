# SPDX-License-Identifier: GPL-3.0-or-later
"""Faults injected into real recordings: the program killed at random
moments, the disk filling up, the output folder deleted. Every file left
behind must open in sox and ffprobe and hold what was written before."""
import concurrent.futures
import json
import os
import random
import re
import shutil
import signal
import subprocess
import time
import unittest
import wave

from harness import TESSALY, SmallDisk, Workspace, log_lines

HEADER_BYTES = 46          # RIFF, fmt (18-byte PCM record) and data headers
STAGING_BYTES = 32768      # the file receives audio in blocks of this size
KILLS = 20
PARALLEL = 4
# (start, length) in seconds of the bursty feed's transmissions, and how
# much 16-bit mono data they surely give at 22050 Hz (their audio alone).
BURSTY = ((0.1, 0.3), (0.5, 0.2), (0.8, 0.4), (1.3, 0.2), (1.6, 0.3), (2.0, 0.5), (2.6, 0.2), (2.9, 0.4))
BURSTY_DATA_BYTES = int(0.9 * sum(l for _, l in BURSTY) * 22050 * 2)


def said_lines(test, stderr):
    """The lines of a --quiet run's stderr, checked to be said as the
    command's own (its prefix, never the window's "I/O Error" texts) and
    each once."""
    lines = [l for l in stderr.splitlines() if l.strip()]
    for line in lines:
        test.assertTrue(line.startswith("tessaly record: "), stderr)
        test.assertNotIn("I/O Error", line, stderr)
    test.assertEqual(len(lines), len(set(lines)), stderr)
    return lines


def riff_sizes(path):
    """(RIFF size, data size, file length) as they lie in the file."""
    with open(path, "rb") as f:
        head = f.read(HEADER_BYTES)
    return (int.from_bytes(head[4:8], "little"), int.from_bytes(head[42:46], "little"), os.path.getsize(path))


def ffprobe_stream(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", path],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)["streams"][0]


def sox_samples(path):
    out = subprocess.run(["soxi", "-s", path], capture_output=True, text=True, check=True).stdout
    return int(out.strip())


def log_end_seconds(line):
    """Relative time + duration of a log line, in seconds."""
    fields = [f.strip() for f in line.split(",")]
    h, m, s = (int(x) for x in fields[3][:8].split(":"))
    return h * 3600 + m * 60 + s + float(fields[2])


class Reliability(Workspace):
    def assertValidRecording(self, path, channels, rate, bits):
        """The file opens in sox and ffprobe, its header describes it, and its
        data is a whole number of frames."""
        frame = channels * bits // 8
        riff, data, length = riff_sizes(path)
        padded = data + (data & 1)
        self.assertEqual(riff, HEADER_BYTES - 8 + padded, path)
        # A kill between a block and its size update leaves that one block
        # undeclared after the data; nothing before it is ever undeclared.
        self.assertGreaterEqual(length, HEADER_BYTES + padded, path)
        self.assertLessEqual(length - HEADER_BYTES - padded, STAGING_BYTES, path)
        self.assertEqual(data % frame, 0, path)
        self.assertEqual(sox_samples(path), data // frame, path)
        stream = ffprobe_stream(path)
        self.assertEqual((int(stream["channels"]), int(stream["sample_rate"])), (channels, rate), path)
        return data // frame

    def test_kill_9_at_random_points_of_the_stream_leaves_a_valid_file_and_log(self):
        seed = os.environ.get("TESSALY_KILL_SEED", str(time.time()))
        rng = random.Random(seed)
        # Squelch 0 writes a block every 0.17 s; the bursty feed adds log
        # lines and flushes between blocks. Both feeds run far longer than
        # the points the kills wait for, so every run is still recording.
        loud = self.make_feed("loud.wav", "--rate", 48000, "--channels", 2, "--bits", 16, "--seconds", 60)
        bursty = self.make_feed("bursty.wav", "--rate", 22050, "--channels", 1, "--bits", 16, "--seconds", 60,
                                "--bursts", ",".join(f"{s}:{l}" for s, l in BURSTY))
        self.write_settings(SquelchDelayTimeMs=30)
        runs = []
        for i in range(KILLS):
            # Where to kill: once the data has reached a chosen size (inside
            # a transmission or between two), or once a chosen number of
            # transmission lines is out.
            if i % 2 == 0:
                at = ("bytes", rng.randint(1, 16 * STAGING_BYTES))
                runs.append((f"k{i}.WAV", loud, ["--squelch", 0], (2, 48000, 16), at))
            else:
                at = rng.choice([("bytes", rng.randint(1, BURSTY_DATA_BYTES)),
                                 ("lines", rng.randint(1, len(BURSTY)))])
                runs.append((f"k{i}.WAV", bursty, [], (1, 22050, 16), at))

        def kill_run(run):
            name, feed, extra, _, (kind, amount) = run
            rec = self.start_record(self.path(name), "--input", "file:" + feed, "--realtime", "--quiet", *extra)
            if kind == "bytes":
                self.wait_for_size(self.path(name), HEADER_BYTES + amount, running=rec)
            else:
                self.wait_for(lambda: len(rec.stdout_lines) >= amount, what=f"{amount} lines", running=rec)
            rec.send_signal(signal.SIGKILL)
            return rec.finish()[0]

        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            codes = list(pool.map(kill_run, runs))
        for (name, _, _, (channels, rate, bits), at), code in zip(runs, codes):
            with self.subTest(name=name, killed_at=at, seed=seed):
                self.assertEqual(code, -signal.SIGKILL, "ended before the kill")
                frames = self.assertValidRecording(self.path(name), channels, rate, bits)
                seconds = frames / rate
                # A line's audio is in the file before the line is written;
                # the line's duration is rounded to 0.1 s.
                slack = 0.05 + 1.0 / rate
                lines = log_lines(self.path(name[:-4] + ".LOG"))
                if at[0] == "lines":
                    self.assertGreaterEqual(len(lines), at[1])
                for line in lines:
                    self.assertLessEqual(log_end_seconds(line), seconds + slack, line)

    def test_kill_9_after_a_transmission_on_a_quiet_channel_keeps_all_it_logged(self):
        # One 3 s transmission, then nothing: the staging buffer would wait
        # for minutes. Once its line is out, the file must hold its audio:
        # all of it as captured, and a codec short of at most the one frame
        # it waits to fill (the stream it writes is the same in any case).
        feed = self.make_feed("quiet.wav", "--rate", 8000, "--channels", 1, "--bits", 16, "--seconds", 60,
                              "--bursts", "0.5:3")
        # (format, samples of the one codec frame a stream may still hold)
        formats = [(None, 0), ("ima-adpcm", 505), ("gsm610", 320)]

        def kill_after_first_line(fmt):
            name = self.path(f"q-{fmt or 'pcm'}.WAV")
            extra = ["--format", fmt] if fmt else []
            rec = self.start_record(name, "--input", "file:" + feed, "--realtime", "--quiet", *extra)
            self.wait_for(lambda: rec.stdout_lines, what="the transmission's line", running=rec)
            rec.send_signal(signal.SIGKILL)
            code = rec.finish()[0]
            return name, rec.stdout_lines[0], code

        with concurrent.futures.ThreadPoolExecutor(len(formats)) as pool:
            results = list(pool.map(kill_after_first_line, [f for f, _ in formats]))
        for (fmt, frame_samples), (name, line, code) in zip(formats, results):
            with self.subTest(format=fmt or "pcm"):
                self.assertEqual(code, -signal.SIGKILL, "ended before the kill")
                self.assertTrue(line.strip(), "no transmission line before the kill")
                # The line's duration is rounded to 0.1 s.
                logged = (float(line.split(",")[2]) - 0.05) * 8000
                self.assertGreater(logged, 3.5 * 8000, line)
                decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", name, "-f", "s16le", "-ac", "1", "-"],
                                         capture_output=True, check=True).stdout
                self.assertGreaterEqual(len(decoded) // 2, logged - frame_samples, line)
                if fmt is None:
                    with wave.open(name, "rb") as w:
                        self.assertGreaterEqual(w.getnframes(), logged, line)
                    self.assertEqual(sox_samples(name), len(decoded) // 2)

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_only_audio_that_exists_nowhere_else_is_waited_onto_the_disk(self):
        """A source in real time (standing in for a device) has its files
        synced; a file gated flat out can be gated again, and is not."""
        self.make_feed("in.wav", "--rate", "8000", "--seconds", "3", "--bursts", "0.5:1")
        cases = [("real time", ["--input", "demo", "--realtime", "--duration", "1"], True),
                 ("flat out", ["--input", "file:in.wav"], False),
                 ("demo flat out", ["--input", "demo", "--duration", "5"], False)]
        # The leak checker of a sanitizer build cannot run under a tracer.
        env = dict(self.env, ASAN_OPTIONS=(self.env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":"))
        for name, args, synced in cases:
            with self.subTest(name):
                trace = self.path(f"{name}.strace")
                out = f"{name}.wav"
                done = subprocess.run(["strace", "-f", "-e", "trace=fdatasync,fsync", "-o", trace,
                                       TESSALY, "record", out, "--quiet", *args],
                                      capture_output=True, text=True, env=env, cwd=self.dir)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(trace) as f:
                    syncs = [line for line in f if "sync(" in line]
                self.assertEqual(bool(syncs), synced, syncs)

    def test_log_deleted_while_recording_is_a_failed_log_write(self):
        # A transmission every second after the first: whenever the log goes,
        # another line is on its way.
        feed = self.make_feed("bursts.wav", "--rate", 8000, "--channels", 1, "--bits", 8, "--seconds", 120,
                              "--bursts", ",".join(f"{0.2 + n}:0.3" for n in range(119)))
        self.write_settings(SquelchDelayTimeMs=30)
        out = self.path("rec.WAV")
        rec = self.start_record(out, "--input", "file:" + feed, "--realtime", "--quiet")
        self.wait_for(lambda: rec.stdout_lines, what="the first line", running=rec)
        os.remove(self.path("rec.LOG"))
        code, _, stderr = rec.finish()
        self.assertIn("tessaly record: can't write '%s': No such file or directory" % self.path("rec.LOG"), stderr)
        self.assertEqual(code, 1, stderr)

    def test_output_folder_deleted_gives_one_error_and_closes(self):
        feed = self.make_feed("in.wav", "--rate", 48000, "--channels", 2, "--bits", 16, "--seconds", 60)
        folder = self.path("out")
        os.mkdir(folder)
        out = os.path.join(folder, "rec.WAV")
        rec = self.start_record(out, "--input", "file:" + feed, "--realtime", "--quiet", "--squelch", "0")
        # Deleted while recording: once a block of audio is in the file.
        self.wait_for_size(out, HEADER_BYTES + STAGING_BYTES, running=rec)
        shutil.rmtree(folder)
        code, _, stderr = rec.finish()
        self.assertEqual(code, 1, stderr)
        # The file is gone with its folder: whichever notices first (the
        # free-space guard, whose measurement now fails, or the next block
        # write) stops the recording. Each file that can't be written is
        # said once with the system's reason, not for every block or line
        # still on its way; the transmissions that neither the log nor the
        # index took are counted. A folder that is gone is no full disk.
        lines = said_lines(self, stderr)
        said = [r"disk-paused: Recording paused\. The recording's folder no longer exists\.$",
                r"can't write '%s/rec\.(WAV|LOG|jsonl|events\.jsonl)': No such file or directory" % re.escape(folder),
                r"the last (\d+ )?transmissions? (is|are) in neither "]
        for line in lines:
            self.assertTrue(any(re.match("tessaly record: " + form, line) for form in said), stderr)
        self.assertTrue(lines, stderr)


class ReliabilityDiskFull(SmallDisk):
    def test_disk_filling_between_two_measurements_stops_with_a_valid_file(self):
        # Longer than the disk holds: the recording can only end by the guard or a failed write.
        feed = self.make_feed("in.wav", "--rate", 48000, "--channels", 2, "--bits", 16, "--seconds", 60)
        out = os.path.join(self.mount, "rec.WAV")
        rec = self.start_record(out, "--input", "file:" + feed, "--realtime", "--quiet", "--squelch", "0")
        # Once more than half a second of audio is in the file (three blocks)...
        self.wait_for_size(out, HEADER_BYTES + 3 * STAGING_BYTES, running=rec)
        # ...everything that is left, at once: faster than the free-space guard looks.
        self.fill()
        code, _, stderr = rec.finish()
        self.assertEqual(code, 1, stderr)
        self.assertRegex(stderr, r"Recording paused\. Disk nearly full\.|can't write '.*': No space left on device")
        frames = Reliability.assertValidRecording(self, out, 2, 48000, 16)
        self.assertGreater(frames, 0.5 * 48000)
        self.assertTrue(os.path.exists(out[:-4] + ".LOG"))

    def test_a_full_disk_is_said_once_per_file_and_the_log_and_index_agree(self):
        # Transmissions of a second every two seconds, the disk filled inside
        # the first: the index has no block of its own yet, while the log
        # has room left in the one its header began.
        feed = self.make_feed("in.wav", "--rate", 48000, "--channels", 2, "--bits", 16, "--seconds", 60,
                              "--bursts", ",".join("%d:1" % s for s in range(1, 59, 2)))
        out = os.path.join(self.mount, "rec.WAV")
        rec = self.start_record(out, "--input", "file:" + feed, "--realtime", "--quiet")
        self.wait_for_size(out, HEADER_BYTES + 3 * STAGING_BYTES, running=rec)
        self.fill()
        code, _, stderr = rec.finish()
        self.assertEqual(code, 1, stderr)
        # Each file that can't be written is named once, with the system's
        # reason; the guard's pause at most once; and what neither the log
        # nor the index could take is counted.
        lines = said_lines(self, stderr)
        said = [r"disk-paused: Recording paused\. Disk nearly full\.$",
                r"can't write '%s/rec\.(WAV|LOG|jsonl|events\.jsonl)': No space left on device" % re.escape(self.mount),
                r"the last (\d+ )?transmissions? (is|are) in neither "]
        for line in lines:
            self.assertTrue(any(re.match("tessaly record: " + form, line) for form in said), stderr)
        self.assertTrue(lines, stderr)
        # Both list the same transmissions, each slice in the file.
        frames = Reliability.assertValidRecording(self, out, 2, 48000, 16)
        logged = log_lines(out[:-4] + ".LOG")
        with open(out[:-4] + ".jsonl") as f:
            objects = [json.loads(line) for line in f]
        self.assertEqual([o["log"] for o in objects], logged)
        for obj in objects:
            self.assertLessEqual(obj["offset_frames"] + obj["frames"], frames, obj)


class GuardLevel(SmallDisk):
    """The disk-full guard's pause at 2% free holds on a small disk as on a
    larger one, when a file is gated as fast as the disk takes it: the
    writer holds every block to it, blocks still on their way included."""
    disk_size = "8m"

    def test_file_gated_at_full_speed_stops_at_the_guards_level(self):
        st = os.statvfs(self.mount)
        disk_bytes = st.f_blocks * st.f_frsize
        # Loud audio for longer than the disk holds.
        seconds = disk_bytes // 192000 + 20
        feed = self.make_feed("in.wav", "--rate", 48000, "--channels", 2, "--bits", 16, "--seconds", seconds)
        out = os.path.join(self.mount, "rec.WAV")
        run = self.record(out, "--input", "file:" + feed, "--squelch", 0, "--quiet")
        self.assertEqual(run.returncode, 1, run.stderr)
        # The pause is a health event, said with --quiet too, and said once.
        self.assertEqual(run.stderr.strip().splitlines(),
                         ["tessaly record: disk-paused: Recording paused. Disk nearly full."])
        frames = Reliability.assertValidRecording(self, out, 2, 48000, 16)
        self.assertGreater(frames * 4, disk_bytes // 2)
        for line in log_lines(out[:-4] + ".LOG"):
            self.assertLessEqual(log_end_seconds(line), frames / 48000 + 0.05, line)
        # The index's and the events file's first lines come after the
        # pause, a block each.
        st = os.statvfs(self.mount)
        self.assertGreaterEqual(st.f_bavail * st.f_frsize, 0.02 * disk_bytes - 2 * st.f_frsize)


class GuardLevelOnALargerDisk(GuardLevel):
    disk_size = "32m"


if __name__ == "__main__":
    unittest.main()
