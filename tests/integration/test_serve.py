# SPDX-License-Identifier: GPL-3.0-or-later
"""`tessaly serve` over HTTP: the lists and their filters, each transmission's
audio (the bytes `tessaly split` writes, byte ranges, caching), the token,
paths that must lead nowhere, and the event stream following a running
recording."""
import fcntl
import http.client
import json
import os
import shutil
import socket
import subprocess
import threading
import time
import urllib.parse

from harness import TESSALY, Workspace

ZONE = "Europe/Berlin"
TOKEN = "s3cret-Token_for-tests"


def audio_start(body):
    """Where a served WAV's samples begin: after its data chunk's head,
    wherever the chunks before it (format, tags) end."""
    at = 12
    while body[at:at + 4] != b"data":
        at += 8 + int.from_bytes(body[at + 4:at + 8], "little")
    return at + 8


def request(port, path, method="GET", headers=None, body=None, timeout=60):
    """(status, headers as a dict of lower-case names, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        conn.close()


class EventReader:
    """An open /api/events stream read on a thread of its own: each event as
    (monotonic time it came, event name, data)."""

    def __init__(self, port, headers=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=300)
        extra = "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items())
        self.sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}\r\n".encode())
        self.events, self.raw = [], b""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        pending = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            now = time.monotonic()
            with self.lock:
                self.raw += data
            pending += data
            # Chunked framing aside, events are blocks ending in a blank line.
            while b"\n\n" in pending:
                block, pending = pending.split(b"\n\n", 1)
                name, payload = None, []
                for line in block.split(b"\n"):
                    line = line.split(b"\r\n")[-1].rstrip(b"\r")
                    if line.startswith(b"event: "):
                        name = line[7:].decode()
                    elif line.startswith(b"data: "):
                        payload.append(line[6:].decode())
                if name:
                    with self.lock:
                        self.events.append((now, name, "\n".join(payload)))

    def named(self, name):
        with self.lock:
            return [(t, json.loads(d)) for t, n, d in self.events if n == name]

    def close(self):
        self.sock.close()


class ServeCase(Workspace):
    def setUp(self):
        super().setUp()
        self.env["TZ"] = ZONE
        self.served = self.path("served")
        os.mkdir(self.served)

    def serve(self, *args, folders=None):
        """Starts the server on a free port; its port once it listens."""
        running = self.spawn(TESSALY, "serve", *(folders or [self.served]), "--listen", "127.0.0.1:0", *args)
        self.wait_for(lambda: running.stdout_lines, what="the server's address", running=running)
        self.server = running
        return int(running.stdout_lines[0].rstrip("/").rsplit(":", 1)[1])

    def make_recording(self, name, *args, feed_args=(), start="2026-03-04T05:06:07"):
        feed = self.make_feed(os.path.basename(name) + "-feed.wav", "--seconds", 12, "--bursts", "1:1.5,4:2,8:1.5",
                              "--noise", -40, *feed_args)
        rec = os.path.join(self.served, name + ".WAV")
        run = self.record(rec, "--input", "file:" + feed, "--start", start, "--quiet", *args)
        self.assertEqual(run.returncode, 0, run.stderr)
        os.unlink(feed)
        return rec

    def index_objects(self, rec):
        with open(rec[:-4] + ".jsonl") as f:
            return [json.loads(line) for line in f]

    def split_files(self, rec):
        """The WAV files `tessaly split` makes of rec, in file order."""
        folder = self.path("split-" + os.path.basename(rec))
        run = subprocess.run([TESSALY, "split", rec, "--dir", folder], capture_output=True, text=True, env=self.env,
                             timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        return [os.path.join(folder, n) for n in sorted(os.listdir(folder)) if n.endswith(".wav")]

    def get_json(self, port, path, **kw):
        status, _, body = request(port, path, **kw)
        self.assertEqual(status, 200, body)
        return json.loads(body)


class Lists(ServeCase):
    def test_recordings_and_transmissions_newest_first_with_filters(self):
        first = self.make_recording("first", start="2026-03-04T05:06:07")
        os.mkdir(os.path.join(self.served, "day2"))
        second = self.make_recording("day2/second", start="2026-03-05T10:00:00")
        # One with only its log: listed from it, with a note.
        shutil.copy(first, os.path.join(self.served, "old.WAV"))
        shutil.copy(first[:-4] + ".LOG", os.path.join(self.served, "old.LOG"))
        port = self.serve()

        recordings = {r["recording"]: r for r in self.get_json(port, "/api/recordings")}
        self.assertEqual(set(recordings), {"first.WAV", "day2/second.WAV", "old.WAV"})
        self.assertEqual(recordings["first.WAV"]["transmissions"], 3)
        self.assertEqual(recordings["first.WAV"]["listed_from"], "index")
        self.assertFalse(recordings["first.WAV"]["writing"])
        self.assertEqual(recordings["old.WAV"]["listed_from"], "log")
        self.assertIn("note", recordings["old.WAV"])

        listed = self.get_json(port, "/api/transmissions")
        self.assertEqual(len(listed), 9)
        starts = [t["start_utc"] for t in listed]
        self.assertEqual(starts, sorted(starts, reverse=True))
        # Each is the index's object plus where it is and its audio.
        by_recording = {}
        for t in listed:
            by_recording.setdefault(t["recording"], []).append(t)
        for name, rec in (("first.WAV", first), ("day2/second.WAV", second)):
            mine = list(reversed(by_recording[name]))
            for got, want in zip(mine, self.index_objects(rec)):
                extra = {k: got.pop(k) for k in ("recording", "audio")}
                self.assertEqual(got, want)
                self.assertTrue(extra["audio"].startswith("/audio/"))

        durations = sorted(t["duration"] for t in self.index_objects(first))
        cases = [
            ("since=2026-03-05T00:00:00", 3),
            ("until=2026-03-04T23:59:59", 6),
            ("since=2026-03-04T05:06:00%2B01:00&until=2026-03-04T05:06:09", 2),  # first's and old's first
            ("limit=2", 2),
            # The log lists lengths in tenths: old's is shorter than listed.
            (f"min_duration={durations[-1]}", 2 * durations.count(durations[-1])),
            ("min_duration=1000", 0),
        ]
        for query, count in cases:
            with self.subTest(query=query):
                self.assertEqual(len(self.get_json(port, "/api/transmissions?" + query)), count)
        for query in ("since=yesterday", "limit=0", "limit=1.5", "min_duration=-1", "limit=x"):
            with self.subTest(query=query):
                status, _, body = request(port, "/api/transmissions?" + query)
                self.assertEqual(status, 400, body)
                self.assertIn("error", json.loads(body))

    def test_new_recordings_and_folders_appear_without_a_restart(self):
        port = self.serve()
        self.assertEqual(self.get_json(port, "/api/recordings"), [])
        os.mkdir(os.path.join(self.served, "later"))
        self.make_recording("later/new")
        self.wait_for(lambda: len(self.get_json(port, "/api/transmissions")) == 3, what="the new recording listed")

    def test_since_and_until_take_a_transmission_starting_exactly_there(self):
        self.make_recording("rec")
        port = self.serve()
        listed = self.get_json(port, "/api/transmissions")
        self.assertEqual(len(listed), 3)
        for n, t in enumerate(listed):
            at = urllib.parse.quote(t["start_utc"])
            with self.subTest(start=t["start_utc"]):
                self.assertEqual(self.get_json(port, "/api/transmissions?until=" + at), listed[n:])
                self.assertEqual(self.get_json(port, "/api/transmissions?since=" + at), listed[:n + 1])
                self.assertEqual(self.get_json(port, f"/api/transmissions?since={at}&until={at}"), [t])
        # As many as asked for, when there is one more: the newest.
        self.assertEqual(self.get_json(port, "/api/transmissions?limit=2"), listed[:2])


class Audio(ServeCase):
    def test_each_transmission_is_the_file_split_writes(self):
        cases = [("pcm16", [], []), ("pcm8-stereo", [], ["--bits", 8, "--channels", 2]),
                 ("mp3", ["--format", "mp3-32k"], [])]
        for name, args, feed in cases:
            self.make_recording(name, *args, feed_args=feed)
        port = self.serve()
        listed = self.get_json(port, "/api/transmissions")
        for name, _, _ in cases:
            with self.subTest(recording=name):
                mine = [t for t in reversed(listed) if t["recording"] == name + ".WAV"]
                files = self.split_files(os.path.join(self.served, name + ".WAV"))
                self.assertEqual(len(mine), len(files))
                for t, path in zip(mine, files):
                    status, headers, body = request(port, t["audio"])
                    self.assertEqual(status, 200)
                    with open(path, "rb") as f:
                        self.assertEqual(body, f.read(), path)
                    self.assertEqual(int(headers["content-length"]), len(body))
                    self.assertEqual(headers["content-type"], "audio/wav")
                    self.assertEqual(headers["accept-ranges"], "bytes")

    def test_ranges_caching_and_opus(self):
        self.make_recording("rec")
        port = self.serve()
        audio = self.get_json(port, "/api/transmissions?limit=1")[0]["audio"]
        _, headers, whole = request(port, audio)
        size = len(whole)
        cases = [("bytes=0-43", 0, 44), ("bytes=100-", 100, size), ("bytes=-10", size - 10, size),
                 ("bytes=1000-1000", 1000, 1001)]
        for wanted, begin, end in cases:
            with self.subTest(range=wanted):
                status, h, body = request(port, audio, headers={"Range": wanted})
                self.assertEqual(status, 206)
                self.assertEqual(body, whole[begin:end])
                self.assertEqual(int(h["content-length"]), end - begin)
                self.assertEqual(h["content-range"], f"bytes {begin}-{end - 1}/{size}")
        for wanted in (f"bytes={size}-", f"bytes={size + 10}-", "bytes=-0",
                     "bytes=" + ",".join(["0-"] * 20)):
            with self.subTest(range=wanted):
                status, h, _ = request(port, audio, headers={"Range": wanted})
                self.assertEqual(status, 416)
                self.assertEqual(h["content-range"], f"bytes */{size}")
        # The same audio is not sent twice to a cache that has it.
        status, _, body = request(port, audio, headers={"If-None-Match": headers["etag"]})
        self.assertEqual((status, body), (304, b""))
        self.assertIn("no-cache", headers["cache-control"])

        status, h, body = request(port, audio + "?format=opus")
        self.assertEqual(status, 200)
        self.assertEqual(h["content-type"], "audio/ogg")
        opus = self.path("t.opus")
        with open(opus, "wb") as f:
            f.write(body)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", opus],
                               capture_output=True, text=True, check=True)
        stream = json.loads(probe.stdout)["streams"][0]
        self.assertEqual(stream["codec_name"], "opus")
        # Tagged as split tags its files: the recording's name, start and duration.
        tags = {k.lower(): v for k, v in stream.get("tags", {}).items()}
        self.assertEqual(tags.get("album"), "rec")
        self.assertRegex(tags.get("title", ""), r"^2026-03-04 05:06:\d\d, \d+\.\d{3} s$")
        self.assertEqual(request(port, audio + "?format=flac")[0], 400)


class Safety(ServeCase):
    def test_no_path_leads_outside_the_served_folders(self):
        self.make_recording("rec")
        # A real recording outside, reached by symbolic links from inside.
        outside = self.path("outside")
        os.mkdir(outside)
        secret = os.path.join(outside, "secret.WAV")
        shutil.copy(os.path.join(self.served, "rec.WAV"), secret)
        shutil.copy(os.path.join(self.served, "rec.jsonl"), os.path.join(outside, "secret.jsonl"))
        os.symlink(secret, os.path.join(self.served, "link.WAV"))
        os.symlink(os.path.join(outside, "secret.jsonl"), os.path.join(self.served, "link.jsonl"))
        os.symlink(outside, os.path.join(self.served, "linkdir"))
        port = self.serve()
        self.assertEqual([r["recording"] for r in self.get_json(port, "/api/recordings")], ["rec.WAV"])

        with open(os.path.join(self.served, "rec.WAV"), "rb") as f:
            recording = f.read()
        paths = [
            "/audio/0/1/../../outside/secret.WAV",
            "/audio/0/1/%2e%2e/%2e%2e/outside/secret.WAV",
            "/audio/0/1/%2E%2E%2F%2E%2E%2Foutside%2Fsecret.WAV",
            "/audio/0/1/" + urllib.parse.quote(secret),
            "/audio/0/1//etc/passwd",
            "/audio/0/1/link.WAV",
            "/audio/0/1/linkdir/secret.WAV",
            "/audio/0/1/rec.WAV%00",
            "/audio/0/1/rec.WAV%00.txt",
            "/audio/1/1/rec.WAV",
            "/audio/0/99/rec.WAV",
            "/../../etc/passwd",
            "/%2e%2e/%2e%2e/etc/passwd",
            "/rec.WAV",
            "/served/rec.WAV",
            "/rec.jsonl",
            "//etc/passwd",
        ]
        for path in paths:
            with self.subTest(path=path):
                status, _, body = request(port, path)
                self.assertIn(status, (400, 404))
                self.assertNotIn(b"root:", body)
                self.assertNotEqual(body[:4], b"RIFF")
        # Without a token, a name other than this machine's own is refused
        # (a site's name made to lead here must not read the recordings).
        for host, status in (("evil.example", 403), ("evil.example:80", 403), ("127.0.0.1.evil.example", 403),
                             ("localhost:8080", 200), (f"127.0.0.1:{port}", 200), ("[::1]:8080", 200)):
            with self.subTest(host=host):
                self.assertEqual(request(port, "/api/recordings", headers={"Host": host})[0], status)
        # Read-only: no method changes anything.
        before = sorted(os.listdir(self.served))
        for method in ("PUT", "DELETE", "POST", "PATCH"):
            with self.subTest(method=method):
                status, _, _ = request(port, "/audio/0/1/rec.WAV", method=method, body=b"x")
                self.assertGreaterEqual(status, 400)
        self.assertEqual(sorted(os.listdir(self.served)), before)
        with open(os.path.join(self.served, "rec.WAV"), "rb") as f:
            self.assertEqual(f.read(), recording)

    def test_refusals_at_the_start_exit_2_with_one_line(self):
        loose = self.path("loose-token")
        with open(loose, "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(loose, 0o644)
        empty = self.path("empty-token")
        with open(empty, "w") as f:
            f.write("\n")
        os.chmod(empty, 0o600)
        cases = [
            (["--listen", "0.0.0.0:0"], "token-file"),
            (["--listen", "192.168.1.10:8080"], "token-file"),
            (["--listen", "[::]:0"], "token-file"),
            (["--listen", "127.0.0.1"], "ADDR:PORT"),
            (["--listen", "127.0.0.1:70000"], "ADDR:PORT"),
            (["--listen", "example.org:80"], "ADDR:PORT"),
            (["--token-file", loose], "others"),
            (["--token-file", empty], "no token"),
            (["--token-file", self.path("missing")], "can't open"),
            ([self.path("no-such-folder")], "not a folder"),
            (["--bogus"], "unknown option"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                run = subprocess.run([TESSALY, "serve", self.served, *args], capture_output=True, text=True,
                                     env=self.env, timeout=60)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(says, run.stderr)
                self.assertNotIn(TOKEN, run.stderr + run.stdout)

    def test_the_token_is_needed_for_everything_and_never_shown(self):
        self.make_recording("rec")
        token_file = self.path("token")
        with open(token_file, "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(token_file, 0o600)
        port = self.serve("--token-file", token_file)
        audio = "/audio/0/1/rec.WAV"
        for path in ("/api/recordings", "/api/transmissions", "/api/events", audio, "/app.js"):
            for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": "Bearer " + TOKEN[:-1]},
                            {"Authorization": "Bearer " + TOKEN + "x"}, {"Cookie": "tessaly_session=" + TOKEN}):
                with self.subTest(path=path, headers=headers):
                    self.assertEqual(request(port, path, headers=headers)[0], 401)
        status, _, body = request(port, "/")
        self.assertEqual(status, 401)
        self.assertIn(b'name="token"', body)
        good = {"Authorization": "Bearer " + TOKEN}
        self.assertEqual(len(self.get_json(port, "/api/transmissions", headers=good)), 3)
        self.assertEqual(request(port, audio, headers=good)[0], 200)

        form = {"Content-Type": "application/x-www-form-urlencoded"}
        status, headers, _ = request(port, "/login", "POST", form, "token=wrong")
        self.assertEqual(status, 401)
        self.assertNotIn("set-cookie", headers)
        status, headers, _ = request(port, "/login", "POST", form, "token=" + urllib.parse.quote(TOKEN))
        self.assertEqual(status, 303)
        cookie = headers["set-cookie"].split(";")[0]
        self.assertNotIn(TOKEN, headers["set-cookie"])
        self.assertIn("HttpOnly", headers["set-cookie"])
        self.assertEqual(request(port, "/api/recordings", headers={"Cookie": "a=b; " + cookie})[0], 200)
        status, _, body = request(port, "/", headers={"Cookie": cookie})
        self.assertEqual(status, 200)
        self.assertIn(b"/app.js", body)
        # A login form larger than any token is refused unread.
        self.assertEqual(request(port, "/login", "POST", form, "token=" + "x" * 100000)[0], 413)
        self.server.send_signal(2)
        code, out, err = self.server.finish()
        self.assertEqual(code, 0, err)
        self.assertNotIn(TOKEN, out + err)

    def test_a_token_file_anyone_but_its_owner_may_touch_is_refused(self):
        token_file = self.path("token")
        with open(token_file, "w") as f:
            f.write(TOKEN + "\n")
        for mode in (0o640, 0o620, 0o610, 0o604, 0o602, 0o601, 0o660):
            with self.subTest(mode=oct(mode)):
                os.chmod(token_file, mode)
                run = subprocess.run([TESSALY, "serve", self.served, "--token-file", token_file], capture_output=True,
                                     text=True, env=self.env, timeout=60)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("can be read by others", run.stderr)
        # Its owner's alone, if only to read: taken.
        os.chmod(token_file, 0o400)
        port = self.serve("--token-file", token_file)
        self.assertEqual(request(port, "/api/recordings")[0], 401)
        self.assertEqual(request(port, "/api/recordings", headers={"Authorization": "Bearer " + TOKEN})[0], 200)


class Live(ServeCase):
    def test_a_running_recording_is_followed_within_two_seconds(self):
        port = self.serve()
        events = EventReader(port)
        self.addCleanup(events.close)
        self.wait_for(lambda: b"tessaly events" in events.raw, what="the stream to open")
        feed = self.make_feed("feed.wav", "--seconds", 9, "--bursts", "1:1,3.5:1,6:1", "--noise", -40)
        rec = os.path.join(self.served, "live.WAV")
        index = rec[:-4] + ".jsonl"
        recorder = self.start_record(rec, "--input", "file:" + feed, "--realtime", "--quiet")
        # When each index line appeared, seen from here.
        appeared = []
        while recorder.running() or len(appeared) < 3:
            lines = 0
            if os.path.exists(index):
                with open(index) as f:
                    lines = f.read().count("\n")
            while len(appeared) < lines:
                appeared.append(time.monotonic())
            if not recorder.running() and len(appeared) == lines:
                break
            time.sleep(0.005)
        code, _, err = recorder.finish()
        self.assertEqual(code, 0, err)
        self.assertEqual(len(appeared), 3)
        self.wait_for(lambda: len(events.named("transmission")) == 3, what="three transmission events")
        got = events.named("transmission")
        for (came, obj), seen, want in zip(got, appeared, self.index_objects(rec)):
            self.assertLess(came - seen, 2.0)
            self.assertEqual(obj["start_utc"], want["start_utc"])
            self.assertEqual(obj["recording"], "live.WAV")
        # The recording's start (held) and end (let go) were told.
        self.wait_for(lambda: any(not r["writing"] for _, r in events.named("recording")), what="the end event")
        self.assertTrue(events.named("recording")[0][1]["writing"])
        # A page that reconnects gets what it missed since the last event it had.
        resumed = EventReader(port, {"Last-Event-ID": "1"})
        self.addCleanup(resumed.close)
        self.wait_for(lambda: len(resumed.named("transmission")) == 3, what="the missed events")
        # A quiet stream is kept open by a comment every 15 s.
        self.wait_for(lambda: b": keep-alive" in events.raw, what="the keep-alive comment")
        # What was served while it was being written is what split cuts.
        files = self.split_files(rec)
        for obj, path in zip(got, files):
            with open(path, "rb") as f:
                self.assertEqual(request(port, obj[1]["audio"])[2], f.read())

    def test_closed_transmissions_of_a_recording_being_written_are_served(self):
        port = self.serve()
        feed = self.make_feed("feed.wav", "--seconds", 600, "--bursts", "0.5:0.5", "--noise", -40)
        rec = os.path.join(self.served, "long.WAV")
        recorder = self.start_record(rec, "--input", "file:" + feed, "--realtime", "--quiet")
        self.wait_for(lambda: any(r["writing"] for r in self.get_json(port, "/api/recordings")),
                      what="the recording listed as being written", running=recorder)
        self.wait_for(lambda: self.get_json(port, "/api/transmissions"), what="its first transmission",
                      running=recorder)
        t = self.get_json(port, "/api/transmissions")[0]
        status, _, body = request(port, t["audio"])
        self.assertEqual(status, 200)
        frames = t["frames"]
        head = audio_start(body)
        self.assertEqual(len(body), head + frames * 2)
        with open(rec, "rb") as f:
            data = f.read()
        start = data.index(b"data") + 8
        self.assertEqual(body[head:], data[start + t["offset_frames"] * 2:start + (t["offset_frames"] + frames) * 2])
        recorder.send_signal(2)
        recorder.finish()

    def test_open_streams_leave_the_lists_answering_and_free_their_seat_when_gone(self):
        self.make_recording("rec")
        port = self.serve()
        streams = []
        refused = 0
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", port), timeout=300)
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            head = s.recv(4096)
            if head.startswith(b"HTTP/1.1 503"):
                refused += 1
                s.close()
            else:
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
                streams.append(s)
        self.assertGreater(refused, 0)
        # Idle keep-alive connections on top of the streams.
        idle = [socket.create_connection(("127.0.0.1", port), timeout=300) for _ in range(8)]
        self.assertEqual(len(self.get_json(port, "/api/transmissions")), 3)
        self.assertEqual(request(port, "/audio/0/1/rec.WAV")[0], 200)
        for s in streams + idle:
            s.close()

        # Their seats come free once the readers are gone: as many streams
        # open again (each kept open, so that a try does not take a seat
        # that a later one needs).
        again = []

        def reopen():
            s = socket.create_connection(("127.0.0.1", port), timeout=300)
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            if s.recv(4096).startswith(b"HTTP/1.1 200"):
                again.append(s)
            else:
                s.close()
            return len(again) == len(streams)
        self.wait_for(reopen, what="the streams' seats to come free")
        for s in again:
            s.close()

    def test_a_recording_whose_header_lags_is_served_from_what_it_holds(self):
        # A writer updates the sizes in its header now and then; while it
        # holds the file, what the index lists is served from what is there.
        rec = self.make_recording("rec")
        with open(rec, "r+b") as f:
            data = f.read()
            f.seek(data.index(b"data") + 4)
            f.write((2).to_bytes(4, "little"))   # one frame
        shared = self.make_recording("shared")
        with open(rec, "rb") as held, open(shared, "rb") as read:
            fcntl.flock(held, fcntl.LOCK_EX)
            fcntl.flock(read, fcntl.LOCK_SH)   # a reader's lock: not being written
            port = self.serve()
            self.wait_for(lambda: [r["recording"] for r in self.get_json(port, "/api/recordings") if r["writing"]],
                          what="the recording listed as being written")
            writing = {r["recording"]: r["writing"] for r in self.get_json(port, "/api/recordings")}
            self.assertEqual(writing, {"rec.WAV": True, "shared.WAV": False})
            listed = [t for t in self.get_json(port, "/api/transmissions") if t["recording"] == "rec.WAV"]
            self.assertEqual(len(listed), 3)
            start = data.index(b"data") + 8
            for t in listed:
                status, _, body = request(port, t["audio"])
                self.assertEqual(status, 200, body)
                offset, frames = t["offset_frames"], t["frames"]
                self.assertEqual(body[audio_start(body):], data[start + offset * 2:start + (offset + frames) * 2])


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Load(ServeCase):
    STREAMS_PER_ROUND = 25
    ROUNDS = 40  # 1,000 event streams opened and dropped

    def clients(self, port, count):
        """`count` clients at once, each fetching the list and every audio."""
        failures = []

        def client():
            try:
                listed = json.loads(request(port, "/api/transmissions")[2])
                for t in listed:
                    status, _, body = request(port, t["audio"])
                    if status != 200 or len(body) != audio_start(body) + t["frames"] * 2:
                        failures.append((t["audio"], status, len(body)))
            except Exception as e:  # noqa: BLE001 - any failure of a client counts
                failures.append(repr(e))
        threads = [threading.Thread(target=client) for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])

    def stream_round(self, port):
        streams = []
        for _ in range(self.STREAMS_PER_ROUND):
            s = socket.create_connection(("127.0.0.1", port), timeout=300)
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200"))
            streams.append(s)
        for s in streams:
            s.close()

    def test_many_clients_and_stream_cycles_leave_no_descriptor_or_memory_behind(self):
        self.make_recording("rec")
        port = self.serve()
        pid = self.server.proc.pid
        base_fds = descriptors(pid)
        # A first round brings every worker and buffer into use.
        self.clients(port, 50)
        self.stream_round(port)
        self.wait_for(lambda: descriptors(pid) == base_fds, what="the first round's connections to close")
        base_kib = resident_kib(pid)

        self.clients(port, 50)
        for _ in range(self.ROUNDS):
            self.stream_round(port)
            # Each round's streams are let go before the next opens.
            self.wait_for(lambda: descriptors(pid) == base_fds, what="the streams' sockets to close")
        self.clients(port, 50)
        self.wait_for(lambda: descriptors(pid) == base_fds, what="the clients' sockets to close")
        grown = resident_kib(pid) - base_kib
        print(f"\nserve: {base_fds} descriptors before and after; resident memory {base_kib} KiB, grew {grown} KiB")
        # AddressSanitizer holds freed memory back on purpose (and its leak
        # check at the end is the measure there).
        with open(f"/proc/{pid}/maps") as f:
            sanitized = "libasan" in f.read()
        if not sanitized:
            self.assertLess(grown, 8 * 1024, f"resident memory grew by {grown} KiB")
