# SPDX-License-Identifier: GPL-3.0-or-later
"""`tessaly split` on recordings made by hand (a PCM WAV with the index and
log beside it), where the cases are exact: names within one second, the
--min-duration boundary, damaged or cut-short indexes and logs, an index
whose counts wrap, clashing names, an interrupted split and its rerun; and
on an MP3-coded recording, cut where the decoded audio really is."""
import array
import fcntl
import json
import math
import os
import re
import shutil
import signal
import subprocess
import unittest
import wave

from harness import TESSALY, Workspace, read_bytes

ZONE = "CET-1"   # UTC+1 without daylight saving, needing no zone files
RATE = 8000
# LAME's start-up delay: 576 samples of the encoder and 529 of the decoder,
# which decoders give out as silence before the audio.
MP3_START_DELAY = 1105


def write_pcm(path, frames):
    """A mono 16-bit WAV whose every sample is its own frame number (mod 2^15),
    so a cut shows where it was made."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(array.array("h", (i % 32768 for i in range(frames))).tobytes())


def index_line(offset, frames, start):
    """An index object as the recorder writes it (the fields split reads)."""
    log = "2026/03/04,   %s,    %08.1f,    00:00:%02d" % (start[11:19], frames / RATE, offset // RATE % 60)
    return json.dumps({"start": start, "duration": round(frames / RATE, 3), "offset_frames": offset,
                       "frames": frames, "channel": "", "log": log, "source": "file:feed.wav",
                       "format": "8000 Hz mono 16-bit"}, separators=(",", ":"))


LOG_HEADER = "Date          Time         Duration     Relative Time\r\n------------------------------------------------\r\n"


class SplitCase(Workspace):
    def setUp(self):
        super().setUp()
        self.env["TZ"] = ZONE

    def split(self, recording, *args, cwd=None, **kw):
        return subprocess.run([TESSALY, "split", recording, *args], capture_output=True, text=True, env=self.env,
                              cwd=cwd or self.dir, timeout=120, **kw)

    def tree(self, folder):
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def recording(self, name, slices, log=None, extension=".WAV"):
        """A PCM recording whose index lists `slices` ((frames, start) each,
        back to back); its log is the index's log lines unless given. The
        log and index are named as the recorder names them: the recording's
        name without its last four characters, then .LOG or .jsonl."""
        lines, offset = [], 0
        for frames, start in slices:
            lines.append(index_line(offset, frames, start))
            offset += frames
        rec = self.path(name + extension)
        write_pcm(rec, offset)
        with open(rec[:-4] + ".jsonl", "w") as f:
            f.write("".join(l + "\n" for l in lines))
        with open(rec[:-4] + ".LOG", "w", newline="") as f:
            f.write(LOG_HEADER + "".join(l + "\r\n" for l in (log if log is not None else
                                                                [json.loads(x)["log"] for x in lines])))
        return rec

    def frames_of(self, path):
        with wave.open(path, "rb") as w:
            return array.array("h", w.readframes(w.getnframes()))


class Names(SplitCase):
    def test_a_second_file_in_the_same_second_is_named_02_and_holds_its_own_slice(self):
        rec = self.recording("rec", [(4000, "2026-03-04T05:06:09.100+01:00"),
                                     (2400, "2026-03-04T05:06:09.700+01:00"),
                                     (3000, "2026-03-04T05:06:10.000+01:00")])
        run = self.split(rec)
        self.assertEqual(run.returncode, 0, run.stderr)
        folder = self.path("rec")
        self.assertEqual([n for n in self.tree(folder) if n.endswith(".wav")],
                         ["20260304-050609.wav", "20260304-050609_02.wav", "20260304-050610.wav"])
        second = self.frames_of(os.path.join(folder, "20260304-050609_02.wav"))
        self.assertEqual((second[0], len(second)), (4000, 2400))
        with open(os.path.join(folder, "20260304-050609_02.json")) as f:
            self.assertEqual(json.load(f)["offset_frames"], 4000)

    def test_min_duration_keeps_a_transmission_of_exactly_that_length(self):
        rec = self.recording("rec", [(12000, "2026-03-04T05:06:09.000+01:00"),    # 1.5 s
                                     (11999, "2026-03-04T05:06:11.000+01:00"),    # a frame short
                                     (12001, "2026-03-04T05:06:13.000+01:00")])
        run = self.split(rec, "--min-duration", "1.5")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual([n for n in self.tree(self.path("rec")) if n.endswith(".wav")],
                         ["20260304-050609.wav", "20260304-050613.wav"])

    def test_a_split_that_keeps_nothing_leaves_no_folder_behind(self):
        rec = self.recording("rec", [(4000, "2026-03-04T05:06:09.000+01:00")])
        run = self.split(rec, "--min-duration", "5")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("0 files in", run.stderr)
        self.assertFalse(os.path.exists(self.path("rec")))


class DamagedInput(SplitCase):
    """Each refused with one line that says where, exit 1, and nothing made."""

    def test_damaged_or_cut_short_index_and_log_are_refused(self):
        ten = [(800, "2026-03-04T05:06:%02d.000+01:00" % (10 + k)) for k in range(10)]
        wrap = [(2 ** 64 - 1, "2026-03-04T05:06:09.000+01:00"), (2, "2026-03-04T05:06:10.000+01:00")]
        bad_log_line = "2026/13/45, 99:99:99, -00001.0, 99:99:99"
        cases = []

        def case(label, name, said, make):
            make(name)
            cases.append((label, name, said))

        def bad_log(name):
            self.recording(name, ten[:1])
            os.unlink(self.path(name + ".jsonl"))
            with open(self.path(name + ".LOG"), "w", newline="") as f:
                f.write(LOG_HEADER + "2026/03/04,   05:06:10,    000000.1,    00:00:00\r\n" + bad_log_line + "\r\n")

        def random_log(name):
            self.recording(name, ten[:1])
            os.unlink(self.path(name + ".jsonl"))
            with open(self.path(name + ".LOG"), "wb") as f:
                f.write(os.urandom(2 * 1024 * 1024))

        def log_past_the_end(name):
            self.recording(name, ten[:1])
            os.unlink(self.path(name + ".jsonl"))
            with open(self.path(name + ".LOG"), "w", newline="") as f:
                f.write(LOG_HEADER + "2026/03/04,   05:06:19,    000000.1,    00:00:09\r\n")

        def short_index(name):
            self.recording(name, ten)
            with open(self.path(name + ".jsonl")) as f:
                lines = f.readlines()
            with open(self.path(name + ".jsonl"), "w") as f:
                f.writelines(lines[:7])

        def damaged_index_line(name):
            self.recording(name, ten)
            with open(self.path(name + ".jsonl")) as f:
                lines = f.readlines()
            lines[4] = lines[4][:50] + "\n"
            with open(self.path(name + ".jsonl"), "w") as f:
                f.writelines(lines)

        def wrapping_index(name):
            write_pcm(self.path(name + ".WAV"), 8000)
            with open(self.path(name + ".jsonl"), "w") as f:
                f.write(index_line(0, *wrap[0]) + "\n" + index_line(2 ** 64 - 1, *wrap[1]) + "\n")

        case("a log line with no such date, time or length", "badlog", "line 4", bad_log)
        case("a log of random bytes", "random", "line 1", random_log)
        case("a log line past the recording's end", "past", "begins past the end", log_past_the_end)
        case("an index cut to 7 of its log's 10 lines", "short", "lists 7 transmissions, its log 10", short_index)
        case("an index line cut in half", "halfline", "line 5", damaged_index_line)
        case("an index whose frame counts wrap past 2^64", "wrap", "line 2", wrapping_index)
        for label, name, said in cases:
            with self.subTest(label):
                folder = self.path("dir-" + name)
                run = self.split(self.path(name + ".WAV"), "--dir", folder)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertIn(said, run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertFalse(os.path.exists(folder))


class Collisions(SplitCase):
    def setUp(self):
        super().setUp()
        self.rec = self.recording("rec", [(4000, "2026-03-04T05:06:09.000+01:00"),
                                          (4000, "2026-03-04T05:06:15.000+01:00")])
        self.folder = self.path("rec")

    def test_the_file_that_really_collides_is_named_and_overwrite_replaces_it(self):
        os.mkdir(self.folder)
        taken = os.path.join(self.folder, "20260304-050615.json")
        with open(taken, "w") as f:
            f.write("mine\n")
        run = self.split(self.rec)
        self.assertEqual(run.returncode, 1)
        self.assertIn("'%s' exists already" % taken, run.stderr)
        self.assertEqual(self.tree(self.folder), ["20260304-050615.json"])

        run = self.split(self.rec, "--overwrite")
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(taken) as f:
            self.assertEqual(json.load(f)["offset_frames"], 4000)
        self.assertEqual(self.frames_of(os.path.join(self.folder, "20260304-050615.wav"))[0], 4000)

    def test_wav_and_mp3_splits_of_one_recording_share_a_folder(self):
        for fmt in ("wav", "mp3"):
            run = self.split(self.rec, "--format", fmt)
            self.assertEqual(run.returncode, 0, run.stderr)
        names = ["20260304-050609", "20260304-050615"]
        self.assertEqual(self.tree(self.folder), sorted(n + e for n in names for e in (".json", ".mp3", ".wav")))


class Interrupted(SplitCase):
    COUNT = 300

    def test_an_interrupted_split_leaves_whole_pairs_and_a_rerun_finishes_it(self):
        slices = [(800, "2026-03-04T%02d:%02d:%02d.000+01:00" % (5 + k // 3600, k // 60 % 60, k % 60))
                  for k in range(self.COUNT)]
        rec = self.recording("rec", slices)
        folder = self.path("rec")
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                # Unread, its stdout fills a small pipe and holds the split
                # up halfway, whatever the machine's speed.
                before = len(self.tree(folder))
                proc = subprocess.Popen([TESSALY, "split", rec], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=self.env, cwd=self.dir)
                try:
                    fcntl.fcntl(proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, 4096)
                    # Files appear only once the split stops at signals itself.
                    self.wait_for(lambda: len(self.tree(folder)) >= before + 20)
                    proc.send_signal(sig)
                    out, err = proc.communicate(timeout=60)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertEqual(proc.returncode, 1, err)
                self.assertIn("stopped by " + sig.name, err)
                names = self.tree(folder)
                self.assertFalse([n for n in names if n.startswith(".")], names)
                wavs = {n[:-4] for n in names if n.endswith(".wav")}
                self.assertEqual(wavs, {n[:-5] for n in names if n.endswith(".json")})
                self.assertLess(len(wavs), self.COUNT)
                self.assertIn("%d of %d files" % (len(wavs), self.COUNT), err)

        run = self.split(rec)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("there already", run.stderr)
        self.assertEqual(len([n for n in self.tree(folder) if n.endswith(".wav")]), self.COUNT)
        for k in (0, self.COUNT // 2, self.COUNT - 1):
            name = "20260304-%02d%02d%02d.wav" % (5 + k // 3600, k // 60 % 60, k % 60)
            got = self.frames_of(os.path.join(folder, name))
            self.assertEqual((got[0], len(got)), (k * 800 % 32768, 800), name)


class TheRecordingsOwnFiles(SplitCase):
    """A recording named by time, split into its own folder: no transmission
    file and no .json takes the name of the recording, its log, index or
    events file (they take the next free name), however the folder is
    spelled, with --overwrite or without."""

    SLICES = [(4000, "2026-03-04T05:06:09.000+01:00"), (2400, "2026-03-04T05:06:09.500+01:00"),
              (3000, "2026-03-04T05:06:15.000+01:00")]

    def test_no_split_file_takes_the_name_of_the_recording_or_its_files(self):
        # (what, the recording's name, --dir from inside its folder, more arguments)
        cases = [("its own name, replacing", "20260304-050609.wav", ".", ["--overwrite"]),
                 ("its own name", "20260304-050609.wav", "HERE", []),
                 ("through a link to the folder", "20260304-050609.wav", "LINK", ["--overwrite"]),
                 ("through a folder and back", "20260304-050609.wav", "sub/..", ["--overwrite"]),
                 ("the name of a transmission's .json", "20260304-050609.json", ".", ["--overwrite"])]
        for k, (what, name, folder, args) in enumerate(cases):
            with self.subTest(what):
                here = self.path("case%d" % k)
                os.makedirs(os.path.join(here, "sub"))
                os.symlink(here, self.path("link%d" % k))
                stem, extension = os.path.splitext(name)
                rec = self.recording(os.path.join("case%d" % k, stem), self.SLICES, extension=extension)
                with open(rec[:-4] + ".events.jsonl", "w") as f:
                    f.write('{"time":"2026-03-04T05:06:20+01:00","event":"clipping"}\n')
                before = {n: read_bytes(os.path.join(here, n)) for n in self.tree(here) if n != "sub"}
                folder = {"HERE": here, "LINK": self.path("link%d" % k)}.get(folder, folder)
                run = self.split(rec, "--dir", folder, *args, cwd=here)
                self.assertEqual(run.returncode, 0, run.stderr)
                for n, data in before.items():
                    self.assertEqual(read_bytes(os.path.join(here, n)), data, n)
                made = ["20260304-050609_02", "20260304-050609_03", "20260304-050615"]
                self.assertEqual(self.tree(here), sorted(list(before) + ["sub"] +
                                                         [m + e for m in made for e in (".json", ".wav")]))
                for m, offset in zip(made, (0, 4000, 6400)):
                    self.assertEqual(self.frames_of(os.path.join(here, m + ".wav"))[0], offset, m)
                    with open(os.path.join(here, m + ".json")) as f:
                        self.assertEqual(json.load(f)["offset_frames"], offset, m)


class DamagedFiles(SplitCase):
    """A rerun finds each file of an earlier split whose .json is this
    transmission's, and writes again one whose audio is not whole."""

    SLICES = [(16000, "2026-03-04T05:06:%02d.000+01:00" % (10 + 2 * k)) for k in range(7)]

    @staticmethod
    def damage(path, how):
        size = os.path.getsize(path)
        with open(path, "r+b") as f:
            if how == "emptied":
                f.truncate(0)
            elif how == "cut in half":
                f.truncate(size // 2)
            elif how == "second half zeroed":
                f.seek(size // 2)
                f.write(bytes(size - size // 2))
            elif how == "last samples zeroed":
                f.seek(size - 64)
                f.write(bytes(64))
            elif how == "header changed":
                f.seek(24)   # the rate
                f.write((16000).to_bytes(4, "little"))
            elif how == "grown":
                f.seek(size)
                f.write(bytes(100))

    def test_a_rerun_writes_again_a_damaged_file_and_keeps_the_whole_ones(self):
        rec = self.recording("rec", self.SLICES)
        coded = ["emptied", "cut in half", "second half zeroed"]
        for fmt, damages in [("wav", coded + ["last samples zeroed", "header changed", "grown"]), ("flac", coded),
                             ("mp3", coded), ("opus", coded)]:
            with self.subTest(format=fmt):
                folder = self.path(fmt)
                run = self.split(rec, "--format", fmt, "--dir", folder)
                self.assertEqual(run.returncode, 0, run.stderr)
                names = sorted(n for n in self.tree(folder) if n.endswith("." + fmt))
                self.assertEqual(len(names), len(self.SLICES))
                whole = {n: read_bytes(os.path.join(folder, n)) for n in names}
                decoded = {n: self.decoded(os.path.join(folder, n)) for n in names}
                for name, how in zip(names, damages):
                    self.damage(os.path.join(folder, name), how)
                kept = names[len(damages):]
                inodes = {n: os.stat(os.path.join(folder, n)).st_ino for n in kept}

                run = self.split(rec, "--format", fmt, "--dir", folder)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn("(%d there already)" % len(kept), run.stderr)
                for name, how in zip(names, damages):
                    path = os.path.join(folder, name)
                    said = [l for l in run.stderr.splitlines() if "'%s'" % path in l]
                    self.assertEqual(len(said), 1, (how, run.stderr))
                    self.assertIn("writing it again", said[0])
                    self.assertEqual(self.decoded(path), decoded[name], how)
                    if fmt in ("wav", "flac"):
                        self.assertEqual(read_bytes(path), whole[name], how)
                for name in kept:
                    self.assertEqual(os.stat(os.path.join(folder, name)).st_ino, inodes[name])
                self.assertEqual(run.stdout.splitlines(), [os.path.join(folder, n) for n in names[:len(damages)]])

    def decoded(self, path):
        return subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-"], capture_output=True,
                              check=True).stdout

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_each_file_is_on_the_disk_before_it_takes_its_name(self):
        rec = self.recording("rec", self.SLICES[:2])
        # The leak checker of a sanitizer build cannot run under a tracer.
        env = dict(self.env, ASAN_OPTIONS=(self.env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":"))
        for fmt in ("wav", "flac"):
            with self.subTest(format=fmt):
                folder = self.path(fmt)
                trace = self.path(fmt + ".strace")
                run = subprocess.run(["strace", "-f", "-y", "-e", "trace=fsync,fdatasync,link,rename", "-o", trace,
                                      TESSALY, "split", rec, "--format", fmt, "--dir", folder],
                                     capture_output=True, text=True, env=env, cwd=self.dir)
                self.assertEqual(run.returncode, 0, run.stderr)
                synced, placed, folder_synced_after = set(), [], []
                with open(trace) as f:
                    for line in f:
                        paths = re.findall(r'<([^<>]*)>|"([^"]*)"', line)
                        paths = [a or b for a, b in paths]
                        if re.search(r"\b(fsync|fdatasync)\(", line) and paths:
                            synced.add(paths[0])
                            if paths[0] == folder:
                                folder_synced_after = list(placed)
                        elif re.search(r"\b(link|rename)\(", line) and len(paths) == 2:
                            temporary = os.path.join(folder, os.path.basename(paths[0]))
                            self.assertIn(temporary, synced, line)
                            placed.append(paths[1])
                self.assertEqual(len(placed), 4, placed)
                self.assertEqual(folder_synced_after, placed)


class LeftTemporaries(SplitCase):
    """What a split killed outright leaves, its hidden unfinished file, is
    taken away by the next split into that folder, once nothing that could
    still be writing it runs; nothing else is touched."""

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_a_rerun_takes_away_temporaries_of_splits_that_no_longer_run(self):
        rec = self.recording("rec", [(4000, "2026-03-04T05:06:09.000+01:00"), (4000, "2026-03-04T05:06:15.000+01:00")])
        folder = self.path("rec")
        os.mkdir(folder)
        # Another split into the same folder, held up on a full stdout pipe: running.
        other = self.recording("other", [(800, "2026-03-04T06:%02d:%02d.000+01:00" % (k // 60, k % 60))
                                         for k in range(300)])
        running = subprocess.Popen([TESSALY, "split", other, "--dir", folder], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=self.env, cwd=self.dir)
        self.addCleanup(running.stdout.close)
        self.addCleanup(running.wait)
        self.addCleanup(running.kill)
        fcntl.fcntl(running.stdout.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        self.wait_for(lambda: len(self.tree(folder)) >= 20)
        # A split of this recording killed as its first file is put on the
        # disk, before it takes its name: that file's temporary is left. (Not
        # at the first write: a sanitizer's runtime may write before we do.)
        env = dict(self.env, ASAN_OPTIONS=(self.env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":"))
        killed = subprocess.run(["strace", "-o", os.devnull, "-e", "trace=fdatasync", "-e",
                                 "inject=fdatasync:signal=KILL:when=1", TESSALY, "split", rec],
                                capture_output=True, env=env, cwd=self.dir)
        self.assertIn(killed.returncode, (-signal.SIGKILL, 128 + signal.SIGKILL), killed.stderr)
        left = [n for n in self.tree(folder) if n.startswith(".tessaly-") and "-20260304-0506" in n]
        self.assertEqual(len(left), 1, left)
        sleeper = subprocess.Popen(["sleep", "600"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        dead = subprocess.Popen(["true"])
        dead.wait()

        def hidden(pid, count, name):
            return ".tessaly-%d-%d-%s" % (pid, count, name)

        removed = [left[0],
                   hidden(dead.pid, 2, "20260304-050609.json"),
                   hidden(sleeper.pid, 7, "20260304-050615_02_L.flac"),      # another program's now
                   hidden(running.pid, 3, "20260304-050615.mp3")]           # older than that split
        kept = [hidden(running.pid, 4, "20260304-050615.wav"),             # that split's, maybe
                hidden(dead.pid, 1, "notes.txt"),
                hidden(dead.pid, 1, "20260304-050609.wav.part"),
                hidden(dead.pid, 1, "20260304-0506.wav"),
                ".tessaly-%dx-1-20260304-050609.wav" % dead.pid,
                "tessaly-%d-1-20260304-050609.wav" % dead.pid,
                ".tessaly-hooks.jsonl"]
        for name in removed[1:] + kept:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"x")
        an_hour_ago = os.stat(folder).st_mtime - 3600
        os.utime(os.path.join(folder, removed[3]), (an_hour_ago, an_hour_ago))
        outside = self.path("outside.wav")
        with open(outside, "wb") as f:
            f.write(b"keep")
        kept.append(hidden(dead.pid, 5, "20260304-050609_03.wav"))    # a link: not a file this program makes
        os.symlink(outside, os.path.join(folder, kept[-1]))
        kept.append(hidden(dead.pid, 6, "20260304-050609_04.wav"))    # a folder
        os.mkdir(os.path.join(folder, kept[-1]))

        run = self.split(rec)
        self.assertEqual(run.returncode, 0, run.stderr)
        names = self.tree(folder)
        for name in removed:
            self.assertNotIn(name, names)
            said = [l for l in run.stderr.splitlines() if "'%s'" % os.path.join(folder, name) in l]
            self.assertEqual(len(said), 1, (name, run.stderr))
        for name in kept:
            self.assertIn(name, names)
        self.assertEqual(read_bytes(outside), b"keep")
        self.assertIn("20260304-050609.wav", names)


class Mp3Recording(SplitCase):
    def test_each_file_holds_its_own_slice_of_the_decoded_audio(self):
        feed = self.make_feed("feed.wav", "--seconds", 12, "--bursts", "1:1.5,4:2,8:1.5", "--noise", -40)
        rec = self.path("mp3.WAV")
        run = self.record(rec, "--input", "file:" + feed, "--start", "2026-03-04T05:06:07", "--format", "mp3-32k",
                          "--delay", 300)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.path("mp3.jsonl")) as f:
            objects = [json.loads(l) for l in f]
        self.assertEqual(len(objects), 3)
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", rec, "-f", "s16le", "-ac", "1", "-ar", str(RATE), "-"],
                             capture_output=True, check=True).stdout
        decoded = array.array("h", raw[:len(raw) // 2 * 2])[MP3_START_DELAY:]
        run = self.split(rec)
        self.assertEqual(run.returncode, 0, run.stderr)
        wavs = [n for n in self.tree(self.path("mp3")) if n.endswith(".wav")]
        for name, o in zip(wavs, objects):
            got = self.frames_of(os.path.join(self.path("mp3"), name))
            want = decoded[o["offset_frames"]:o["offset_frames"] + o["frames"]]
            self.assertEqual(len(got), o["frames"])
            # The same decoder on the same bytes: at most a rounding apart.
            self.assertLessEqual(max(abs(a - b) for a, b in zip(got, want)), 2, name)

    def test_an_index_a_little_past_the_decoded_end_is_cut_to_what_there_is(self):
        feed = self.make_feed("feed.wav", "--seconds", 4, "--bursts", "1:2", "--noise", -40)
        rec = self.path("mp3.WAV")
        run = self.record(rec, "--input", "file:" + feed, "--start", "2026-03-04T05:06:07", "--format", "mp3-32k")
        self.assertEqual(run.returncode, 0, run.stderr)
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", rec, "-f", "s16le", "-ac", "1", "-ar", str(RATE), "-"],
                             capture_output=True, check=True).stdout
        decoded = len(raw) // 2 - MP3_START_DELAY
        with open(self.path("mp3.jsonl")) as f:
            objects = [json.loads(l) for l in f]
        # A decoder may give a little less than was coded: the last slice
        # reaches 50 ms past what it gives.
        objects[-1]["frames"] = decoded + RATE // 20 - objects[-1]["offset_frames"]
        with open(self.path("mp3.jsonl"), "w") as f:
            f.write("".join(json.dumps(o, separators=(",", ":")) + "\n" for o in objects))
        run = self.split(rec)
        self.assertEqual(run.returncode, 0, run.stderr)
        wavs = [n for n in self.tree(self.path("mp3")) if n.endswith(".wav")]
        self.assertEqual(len(wavs), len(objects))
        last = self.frames_of(os.path.join(self.path("mp3"), wavs[-1]))
        self.assertLessEqual(len(last), objects[-1]["frames"])


def stereo_object(offset, frames, start, channel, bits=16):
    """A stereo recording's index object: `channel` is the one the squelch opened on."""
    o = json.loads(index_line(offset, frames, start))
    o.update(channel=channel, format="8000 Hz stereo %d-bit" % bits)
    return json.dumps(o, separators=(",", ":"))


def sox_samples(path):
    """The file's samples as sox decodes them, with its channel count (soxi)."""
    channels = int(subprocess.run(["soxi", "-c", path], capture_output=True, text=True, check=True).stdout)
    raw = subprocess.run(["sox", path, "-t", "s16", "-"], capture_output=True, check=True).stdout
    return channels, array.array("h", raw)


class SeparateChannels(SplitCase):
    """Two receivers on one stereo input: each transmission as a mono file of
    each channel that spoke, checked against the recording's own channels."""

    # (start, channel the squelch opened on, left peak, right peak, files made)
    CASES = [
        ("2026-03-04T05:06:09.000+01:00", "Left", 20000, 0, ["_L"]),
        ("2026-03-04T05:06:11.000+01:00", "Right", 1500, 20000, ["_R"]),      # crosstalk on the left
        ("2026-03-04T05:06:13.000+01:00", "Left", 18000, 20000, ["_L", "_R"]),  # both heard it
        ("2026-03-04T05:06:15.000+01:00", "Right", 0, 0, ["_R"]),             # silent: still its own channel
    ]
    FRAMES = 4000

    def stereo_recording(self, name, bits=16):
        """The recording, and each side's samples as sox reads them back (16-bit)."""
        left, right, lines = array.array("h"), array.array("h"), []
        for k, (start, channel, lpeak, rpeak, _) in enumerate(self.CASES):
            # A different ramp on each side, so a swapped or shifted channel shows.
            left.extend(((i * 7) % (2 * lpeak + 1)) - lpeak if lpeak else 0 for i in range(self.FRAMES))
            right.extend(rpeak - ((i * 5) % (2 * rpeak + 1)) if rpeak else 0 for i in range(self.FRAMES))
            lines.append(stereo_object(k * self.FRAMES, self.FRAMES, start, channel, bits))
        frames = array.array("h", (s for pair in zip(left, right) for s in pair))
        if bits == 8:
            # Unsigned bytes around 128; sox gives each back as its byte's top.
            frames = bytes((v >> 8) + 128 for v in frames)
            left, right = (array.array("h", ((v >> 8) << 8 for v in side)) for side in (left, right))
        rec = self.path(name + ".WAV")
        with wave.open(rec, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(bits // 8)
            w.setframerate(RATE)
            w.writeframes(bytes(frames))
        with open(self.path(name + ".jsonl"), "w") as f:
            f.write("".join(l + "\n" for l in lines))
        return rec, {"_L": left, "_R": right}

    def test_each_channel_that_spoke_gets_a_mono_file_of_its_own_samples(self):
        for bits in (16, 8):
            with self.subTest(bits=bits):
                self.check_separate(bits)

    def check_separate(self, bits):
        rec, sides = self.stereo_recording("rec%d" % bits, bits)
        run = self.split(rec, "--channels", "separate")
        self.assertEqual(run.returncode, 0, run.stderr)
        folder = self.path("rec%d" % bits)
        want = []
        for k, (start, _, _, _, suffixes) in enumerate(self.CASES):
            for suffix in suffixes:
                name = "20260304-%s%s" % (start[11:19].replace(":", ""), suffix)
                want += [name + ".json", name + ".wav"]
                channels, got = sox_samples(os.path.join(folder, name + ".wav"))
                self.assertEqual(channels, 1, name)
                self.assertEqual(got, sides[suffix][k * self.FRAMES:(k + 1) * self.FRAMES], name)
                with open(os.path.join(folder, name + ".json")) as f:
                    self.assertEqual(json.load(f)["offset_frames"], k * self.FRAMES)
        self.assertEqual(self.tree(folder), sorted(want))
        # Run again: every file is found as this transmission's, none made twice.
        again = self.split(rec, "--channels", "separate")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("(%d there already)" % (len(want) // 2), again.stderr)

    def test_together_keeps_both_channels_in_one_file_and_flac_splits_separately(self):
        rec, sides = self.stereo_recording("rec")
        run = self.split(rec)
        self.assertEqual(run.returncode, 0, run.stderr)
        channels, got = sox_samples(os.path.join(self.path("rec"), "20260304-050613.wav"))
        self.assertEqual((channels, len(got)), (2, 2 * self.FRAMES))
        self.assertEqual(got[1::2], sides["_R"][2 * self.FRAMES:3 * self.FRAMES])
        run = self.split(rec, "--channels", "separate", "--format", "flac", "--dir", self.path("flac"))
        self.assertEqual(run.returncode, 0, run.stderr)
        channels, got = sox_samples(os.path.join(self.path("flac"), "20260304-050613_R.flac"))
        self.assertEqual((channels, got), (1, sides["_R"][2 * self.FRAMES:3 * self.FRAMES]))

    def test_bad_channel_choices_are_refused_and_make_nothing(self):
        mono = self.recording("mono", [(4000, "2026-03-04T05:06:09.000+01:00")])
        for args, said in [(("--channels", "separate"), "needs a stereo recording"),
                           (("--channels", "both"), "--channels needs together or separate"),
                           (("--channels",), "--channels needs a value")]:
            with self.subTest(args=args):
                run = self.split(mono, *args)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(said, run.stderr.splitlines()[0])
                self.assertFalse(os.path.exists(self.path("mono")))


class Tags(SplitCase):
    """Each file names its transmission where players look: title, album and comment."""

    def test_every_format_carries_title_album_and_log_line(self):
        rec = self.recording("night", [(12000, "2026-03-04T05:06:09.250+01:00")])
        log = json.loads(index_line(0, 12000, "2026-03-04T05:06:09.250+01:00"))["log"]
        for fmt in ("wav", "flac", "mp3", "opus"):
            with self.subTest(format=fmt):
                folder = self.path("tags-" + fmt)
                run = self.split(rec, "--format", fmt, "--dir", folder)
                self.assertEqual(run.returncode, 0, run.stderr)
                # Nothing of the encoders' own talk: only our closing line.
                self.assertEqual(run.stderr.splitlines(), ["1 file in " + folder])
                probe = subprocess.run(["ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json",
                                        os.path.join(folder, "20260304-050609." + fmt)],
                                       capture_output=True, text=True, check=True)
                info = json.loads(probe.stdout)
                tags = {k.lower(): v for k, v in info["format"].get("tags", {}).items()}
                tags.update({k.lower(): v for k, v in info["streams"][0].get("tags", {}).items()})
                self.assertEqual(tags.get("title"), "2026-03-04 05:06:09, 1.500 s")
                self.assertEqual(tags.get("album"), "night")
                self.assertEqual(tags.get("comment"), log)
        # The tags do not change the audio: the WAV's samples are still the slice.
        self.assertEqual(self.frames_of(os.path.join(self.path("tags-wav"), "20260304-050609.wav")),
                         array.array("h", range(12000)))


class LiveSeparateChannels(SplitCase):
    """`record --split --split-channels separate` on a stereo input with a
    receiver on each side: a file of each channel that spoke, each handed to
    the hook, each holding that channel of the recording's slice."""

    def stereo_feed(self, name):
        # Left alone, right alone, then both: 1 kHz bursts over silence.
        bursts = [(1, 2, (1, 0)), (4, 5, (0, 1)), (7, 8, (1, 1))]
        frames = array.array("h")
        for i in range(10 * RATE):
            t = i / RATE
            tone = int(16000 * math.sin(2 * math.pi * 1000 * t))
            on = next((sides for a, b, sides in bursts if a <= t < b), (0, 0))
            frames.extend((tone * on[0], -tone * on[1]))
        path = self.path(name)
        with wave.open(path, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(frames.tobytes())
        return path

    def test_each_channel_that_spoke_is_written_and_handed_to_the_hook(self):
        feed = self.stereo_feed("feed.wav")
        calls = self.path("calls")
        hook = self.path("hook.sh")
        with open(hook, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % calls)
        os.chmod(hook, 0o755)
        folder = self.path("live")
        rec = self.path("rec.WAV")
        run = self.record(rec, "--input", "file:" + feed, "--start", "2026-03-04T05:06:07", "--split", folder,
                          "--split-channels", "separate", "--on-transmission", hook)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.path("rec.jsonl")) as f:
            objects = [json.loads(l) for l in f]
        self.assertEqual([o["channel"] for o in objects], ["Left", "Right", "Left"])
        with wave.open(rec, "rb") as w:
            self.assertEqual(w.getnchannels(), 2)
            recorded = array.array("h", w.readframes(w.getnframes()))
        audio = sorted(n for n in os.listdir(folder) if n.endswith(".wav"))
        self.assertEqual([n[-6:] for n in audio], ["_L.wav", "_R.wav", "_L.wav", "_R.wav"])
        with open(calls) as f:
            self.assertEqual(sorted(f.read().splitlines()), [os.path.join(folder, n) for n in audio])
        for name in audio:
            with open(os.path.join(folder, name[:-4] + ".json")) as f:
                o = json.load(f)
            side = 0 if name.endswith("_L.wav") else 1
            channels, got = sox_samples(os.path.join(folder, name))
            want = recorded[2 * o["offset_frames"] + side:2 * (o["offset_frames"] + o["frames"]):2]
            self.assertEqual((channels, got), (1, want), name)

    def test_a_mono_input_is_refused_before_anything_is_made(self):
        feed = self.make_feed("mono.wav", "--seconds", 3, "--bursts", "1:1")
        run = self.record(self.path("rec.WAV"), "--input", "file:" + feed, "--split", self.path("live"),
                          "--split-channels", "separate")
        self.assertEqual(run.returncode, 2)
        self.assertIn("--split-channels separate needs a stereo capture", run.stderr.splitlines()[0])
        self.assertEqual(os.listdir(self.dir), ["mono.wav"])


class FfmpegMessages(SplitCase):
    def test_ffmpegs_own_lines_reach_stderr_only_with_verbose(self):
        # Reading a coded recording back makes FFmpeg talk ("[wav @ 0x...] ...").
        feed = self.make_feed("feed.wav", "--seconds", 6, "--bursts", "1:1,3:1")
        rec = self.path("mp3.WAV")
        for verbose in ((), ("--verbose",)):
            with self.subTest(verbose=bool(verbose)):
                run = self.record(rec, "--input", "file:" + feed, "--start", "2026-03-04T05:06:07", "--format",
                                  "mp3-32k", "--quiet", "--overwrite", *verbose)
                self.assertEqual(run.returncode, 0, run.stderr)
                folder = self.path("opus%d" % len(verbose))
                run = self.split(rec, "--format", "opus", "--dir", folder, *verbose)
                self.assertEqual(run.returncode, 0, run.stderr)
                theirs = [l for l in run.stderr.splitlines() if l.startswith("[")]
                self.assertEqual(bool(theirs), bool(verbose), run.stderr)
                self.assertEqual(run.stderr.splitlines()[-1], "2 files in " + folder)
