# SPDX-License-Identifier: GPL-3.0-or-later
"""kill -9 of a recording through a codec that holds audio back (a block
codec's unfinished block, the MP3 encoder's look-ahead): everything the
index and the log list must be in the file, as ffmpeg decodes it."""
import array
import json
import os
import signal
import subprocess

from harness import TESSALY, Workspace, log_lines

# LAME's start-up delay (576 encoder + 529 decoder samples), given out by
# decoders as silence ahead of the audio.
MP3_START_DELAY = 1105


def index_objects(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.endswith("\n")]


def decoded_frames(path):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", "8000", "-"],
                         capture_output=True, check=True).stdout
    return len(array.array("h", raw[:len(raw) // 2 * 2]))


class CodedCrash(Workspace):
    def test_what_the_index_and_log_list_is_in_the_file_after_kill_9(self):
        # Short bursts with quiet between them: a transmission ends every
        # 0.6 s of the feed, played at its own pace.
        bursts = ",".join("%.1f:0.3" % (0.3 + 0.6 * k) for k in range(40))
        feed = self.make_feed("feed.wav", "--seconds", 25, "--bursts", bursts, "--noise", -40)
        for codec, start_delay in (("ima-adpcm", 0), ("gsm610", 0), ("mp3-32k", MP3_START_DELAY)):
            with self.subTest(codec):
                rec = self.path(codec + ".WAV")
                index = self.path(codec + ".jsonl")
                proc = subprocess.Popen([TESSALY, "record", rec, "--input", "file:" + feed, "--realtime",
                                         "--format", codec, "--delay", "30", "--quiet"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env,
                                        cwd=self.dir)
                try:
                    self.wait_for(lambda: os.path.exists(index) and len(index_objects(index)) >= 3, timeout=60)
                    proc.send_signal(signal.SIGKILL)
                    proc.wait(timeout=60)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                objects = index_objects(index)
                lines = log_lines(self.path(codec + ".LOG"))
                # The log line goes first; the kill may fall between the two.
                self.assertIn(len(lines) - len(objects), (0, 1))
                self.assertEqual([o["log"] for o in objects], lines[:len(objects)])
                end = objects[-1]["offset_frames"] + objects[-1]["frames"]
                self.assertGreaterEqual(decoded_frames(rec) - start_delay, end)
