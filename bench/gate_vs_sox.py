#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Offline gating throughput: tessaly record against SoX and FFmpeg.

Makes two deterministic feeds with build/make_feed in a temporary directory
(one hour of 48000 Hz stereo 16-bit, eight hours of 8000 Hz mono 8-bit),
warms the page cache, then times in interleaved rounds:

  cp       a plain copy: the floor for anything that reads and writes the feed
  sox      sox IN OUT silence -l 1 0 5% -1 1.0t 5%
  ffmpeg   silenceremove with the same 5% thresholds, a one-second hang and
           stop_silence=1
  tessaly  tessaly record OUT --input file:IN --quiet, Squelch 5, 1000 ms
           delay, in an isolated XDG_CONFIG_HOME holding no settings file

and prints the median wall time, MB/s, times real time, peak memory
(/usr/bin/time %M) and each one's throughput as a ratio to SoX's. It checks
that our kept duration is within 2% of SoX's. Last, unless --skip-live, it
records the demo feed in real time at 48000 Hz stereo 16-bit for a minute and
reports the CPU it used as a share of one core.

All figures come from the same run on the same machine; compare the ratios,
not the absolute times.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import wave

FEEDS = [
    # name, make_feed arguments, description
    ("hour", ["--rate", "48000", "--channels", "2", "--bits", "16", "--seconds", "3600",
              "--random", "200", "--seed", "1"], "1 h 48000 Hz stereo 16-bit"),
    ("night", ["--rate", "8000", "--channels", "1", "--bits", "8", "--seconds", "28800",
               "--random", "1500", "--seed", "2"], "8 h 8000 Hz mono 8-bit"),
]

SOX_EFFECT = ["silence", "-l", "1", "0", "5%", "-1", "1.0t", "5%"]
FFMPEG_FILTER = ("silenceremove=start_periods=1:start_threshold=0.05:"
                 "stop_periods=-1:stop_duration=1:stop_threshold=0.05:stop_silence=1")
KEPT_DURATION_TOLERANCE = 0.02
LIVE_SECONDS = 60
LIVE_CPU_LIMIT_PERCENT = 1.0
TIME = "/usr/bin/time"


def fail(message):
    print(f"gate_vs_sox: {message}", file=sys.stderr)
    sys.exit(1)


def wav_seconds(path):
    with wave.open(path, "rb") as w:
        return w.getnframes() / w.getframerate()


def wav_bits(path):
    with wave.open(path, "rb") as w:
        return 8 * w.getsampwidth()


def timed(command, env=None, cwd=None):
    """Runs a command under /usr/bin/time; returns (wall s, user s, sys s, peak KB)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as stats:
        full = [TIME, "-o", stats.name, "-f", "%e %U %S %M"] + command
        start = time.perf_counter()
        done = subprocess.run(full, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        wall = time.perf_counter() - start
        if done.returncode != 0:
            fail(f"{' '.join(command)} failed ({done.returncode}): {done.stderr.strip()}")
        fields = stats.read().split()
    _, user, system, peak_kb = fields[-4:]
    return wall, float(user), float(system), int(peak_kb)


def tools_for(build, feed, out_dir, env):
    bits = wav_bits(feed)
    pcm = "pcm_u8" if bits == 8 else "pcm_s16le"
    tessaly = os.path.join(build, "tessaly")
    return [
        ("cp", lambda out: ["cp", feed, out], None),
        ("sox", lambda out: ["sox", feed, out] + SOX_EFFECT, None),
        ("ffmpeg", lambda out: ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", feed,
                                "-af", FFMPEG_FILTER, "-c:a", pcm, out], None),
        ("tessaly", lambda out: [tessaly, "record", out, "--input", "file:" + feed,
                                 "--squelch", "5", "--quiet"], env),
    ]


def bench_feed(build, name, feed, rounds, work, env):
    size_mb = os.path.getsize(feed) / 1e6
    seconds = wav_seconds(feed)
    with open(feed, "rb") as f:          # warm the page cache
        while f.read(1 << 24):
            pass
    runs = {}
    kept = {}
    tools = tools_for(build, feed, work, env)
    for _ in range(rounds):
        for tool, command, tool_env in tools:
            out = os.path.join(work, f"{name}-{tool}.wav")
            for leftover in (out, out[:-4] + ".LOG"):
                if os.path.exists(leftover):
                    os.remove(leftover)
            runs.setdefault(tool, []).append(timed(command(out), env=tool_env, cwd=work))
            if tool in ("sox", "tessaly"):
                kept[tool] = wav_seconds(out)
            os.remove(out)
    return size_mb, seconds, runs, kept


def report_feed(title, size_mb, seconds, runs, kept):
    print(f"\n{title}: {size_mb:.0f} MB, {seconds / 3600:.1f} h of audio")
    print(f"  {'tool':8} {'wall s':>8} {'MB/s':>8} {'x real':>8} {'peak MB':>8} {'vs sox':>7}")
    sox_wall = statistics.median(r[0] for r in runs["sox"])
    for tool, results in runs.items():
        wall = statistics.median(r[0] for r in results)
        peak_mb = max(r[3] for r in results) / 1024
        print(f"  {tool:8} {wall:8.3f} {size_mb / wall:8.0f} {seconds / wall:8.0f} "
              f"{peak_mb:8.1f} {sox_wall / wall:6.2f}x")
    difference = abs(kept["tessaly"] - kept["sox"]) / kept["sox"]
    verdict = "ok" if difference <= KEPT_DURATION_TOLERANCE else "DIFFERS"
    print(f"  kept audio: tessaly {kept['tessaly']:.1f} s, sox {kept['sox']:.1f} s "
          f"({100 * difference:.2f}% apart: {verdict})")
    return difference <= KEPT_DURATION_TOLERANCE


def live_cpu(build, work, env):
    out = os.path.join(work, "live.wav")
    command = [os.path.join(build, "tessaly"), "record", out, "--input", "demo", "--realtime",
               "--rate", "48000", "--channels", "2", "--bits", "16",
               "--duration", str(LIVE_SECONDS), "--quiet"]
    wall, user, system, peak_kb = timed(command, env=env, cwd=work)
    os.remove(out)
    percent = 100 * (user + system) / wall
    verdict = "ok" if percent < LIVE_CPU_LIMIT_PERCENT else "OVER"
    print(f"\nlive: demo feed in real time, 48000 Hz stereo 16-bit, {wall:.1f} s: "
          f"CPU {user:.2f} s user + {system:.2f} s sys = {percent:.2f}% of one core "
          f"(limit {LIVE_CPU_LIMIT_PERCENT}%: {verdict}), peak {peak_kb / 1024:.1f} MB")
    return percent < LIVE_CPU_LIMIT_PERCENT


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="build directory (default: build)")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds (default: 3)")
    parser.add_argument("--skip-live", action="store_true", help="skip the minute-long live run")
    parser.add_argument("--feeds", default=",".join(f[0] for f in FEEDS),
                        help="comma-separated feeds to run (default: all)")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    for tool in ("sox", "ffmpeg", "cp", TIME):
        if shutil.which(tool) is None:
            fail(f"{tool} is missing (scripts/install-deps installs it)")
    for program in ("tessaly", "make_feed"):
        if not os.access(os.path.join(build, program), os.X_OK):
            fail(f"{build}/{program} is not built")

    wanted = args.feeds.split(",")
    all_ok = True
    with tempfile.TemporaryDirectory(prefix="tessaly-bench-") as work:
        config = os.path.join(work, "config")      # no settings file: the defaults
        os.mkdir(config)
        env = dict(os.environ, XDG_CONFIG_HOME=config)
        for name, feed_args, title in FEEDS:
            if name not in wanted:
                continue
            feed = os.path.join(work, name + ".wav")
            subprocess.run([os.path.join(build, "make_feed"), feed] + feed_args, check=True)
            all_ok &= report_feed(title, *bench_feed(build, name, feed, args.rounds, work, env))
            os.remove(feed)
        if not args.skip_live:
            all_ok &= live_cpu(build, work, env)
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
