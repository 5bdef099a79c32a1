#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""`tessaly serve` busy beside a running recorder: a `tessaly record
--realtime` on a feed in the served folder is watched over two equal windows,
the page idle and then busy (50 clients fetching the list and every audio
over and over, and event streams opened and dropped), and its CPU time and
context switches per second are printed for each, with their ratio. The
server's descriptors and resident memory are printed before and after.
Everything lives in a scratch folder, removed at the end.

usage: serve_beside_recorder.py BUILD_DIR [--window S] [--clients N]"""
import argparse
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_and_switches(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime + stime
    switches = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if "ctxt_switches" in line:
                switches += int(line.split()[1])
    return cpu, switches


def server_state(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return len(os.listdir(f"/proc/{pid}/fd")), rss


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def busy(port, clients, stop, counts):
    def client():
        while not stop.is_set():
            status, body = get(port, "/api/transmissions")
            for t in json.loads(body) if status == 200 else []:
                counts["audio"] += get(port, t["audio"])[0] == 200
    def streams():
        while not stop.is_set():
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            counts["streams"] += s.recv(4096).startswith(b"HTTP/1.1 200")
            s.close()
    threads = [threading.Thread(target=client) for _ in range(clients)] + [threading.Thread(target=streams)]
    for t in threads:
        t.start()
    return threads


def window(pid, seconds):
    cpu0, sw0 = cpu_and_switches(pid)
    time.sleep(seconds)
    cpu1, sw1 = cpu_and_switches(pid)
    return (cpu1 - cpu0) / seconds, (sw1 - sw0) / seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--window", type=float, default=10)
    parser.add_argument("--clients", type=int, default=50)
    args = parser.parse_args()
    tessaly = os.path.join(args.build, "tessaly")
    work = tempfile.mkdtemp(prefix="tessaly-serve-bench-")
    procs = []
    try:
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"), TMPDIR=work)
        served = os.path.join(work, "served")
        os.mkdir(served)
        feed = os.path.join(work, "feed.wav")
        seconds = int(args.window * 2 + 10)
        subprocess.run([os.path.join(args.build, "make_feed"), feed, "--seconds", str(seconds), "--random",
                        str(seconds // 2), "--noise", "-40"], check=True, env=env)
        # Something to list and play from the start.
        subprocess.run([tessaly, "record", os.path.join(served, "before.WAV"), "--input", "file:" + feed, "--quiet"],
                       check=True, env=env)
        server = subprocess.Popen([tessaly, "serve", served, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)
        procs.append(server)
        port = int(server.stdout.readline().decode().strip().rstrip("/").rsplit(":", 1)[1])
        recorder = subprocess.Popen([tessaly, "record", os.path.join(served, "live.WAV"), "--input", "file:" + feed,
                                     "--realtime", "--quiet"], stdout=subprocess.DEVNULL, env=env)
        procs.append(recorder)
        time.sleep(2)  # past the recorder's start
        fds0, rss0 = server_state(server.pid)
        idle_cpu, idle_sw = window(recorder.pid, args.window)
        stop, counts = threading.Event(), {"audio": 0, "streams": 0}
        threads = busy(port, args.clients, stop, counts)
        busy_cpu, busy_sw = window(recorder.pid, args.window)
        stop.set()
        for t in threads:
            t.join()
        time.sleep(1)  # the last streams' readers are noticed gone
        fds1, rss1 = server_state(server.pid)
        print(f"recorder, page idle: {idle_cpu * 100:.2f}% CPU, {idle_sw:.1f} context switches/s")
        print(f"recorder, page busy: {busy_cpu * 100:.2f}% CPU, {busy_sw:.1f} context switches/s "
              f"({counts['audio']} audio answers, {counts['streams']} event streams in {args.window:.0f} s)")
        print(f"ratio busy/idle: CPU {busy_cpu / max(idle_cpu, 1e-9):.2f}, switches {busy_sw / max(idle_sw, 1e-9):.2f}")
        print(f"server: descriptors {fds0} -> {fds1}, resident {rss0} -> {rss1} KiB")
        return 0
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
