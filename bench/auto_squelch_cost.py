#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The automatic squelch's cost offline: `tessaly record` on a file flat out,
with the fixed gate and with --squelch auto, on the same feed, in interleaved
rounds, for two feeds (half an hour at 8000 Hz mono, ten minutes at 48000 Hz
stereo, a third of each on air); prints the best wall-clock and CPU time of
each and their ratios (the goal is at most 1.5x).

    python3 bench/auto_squelch_cost.py [--build build] [--rounds 5]
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time


def run_once(tessaly, feed, out, squelch, env):
    """Wall-clock and CPU (user + system) seconds of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run([tessaly, "record", out, "--input", "file:" + feed, "--squelch", squelch, "--quiet",
                    "--overwrite"], check=True, env=env, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


FEEDS = [  # rate, channels, seconds at --seconds 1800
    (8000, 1, 1800),
    (48000, 2, 600),
]


def measure(tessaly, make_feed, folder, env, rate, channels, seconds, rounds):
    feed = os.path.join(folder, f"feed-{rate}.wav")
    subprocess.run([make_feed, feed, "--rate", str(rate), "--channels", str(channels), "--seconds", str(seconds),
                    "--random", str(seconds // 30), "--seed", "3", "--noise", "-50", "--level", "-25"], check=True)
    out = os.path.join(folder, "out.wav")
    best = {squelch: [float("inf"), float("inf")] for squelch in ("5", "auto")}
    for _ in range(rounds):
        for squelch, figures in best.items():
            wall, cpu = run_once(tessaly, feed, out, squelch, env)
            figures[0] = min(figures[0], wall)
            figures[1] = min(figures[1], cpu)
    os.remove(feed)
    fixed, auto = best["5"], best["auto"]
    layout = "mono" if channels == 1 else "stereo"
    print(f"record of {seconds} s at {rate} Hz {layout} 16-bit, flat out, best of {rounds}:")
    print(f"  wall  fixed (--squelch 5) {fixed[0]:.3f} s, auto {auto[0]:.3f} s, ratio {auto[0] / fixed[0]:.2f}x")
    print(f"  CPU   fixed (--squelch 5) {fixed[1]:.3f} s, auto {auto[1]:.3f} s, ratio {auto[1] / fixed[1]:.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=1800, help="length of the 8000 Hz feed; the other in proportion")
    args = parser.parse_args()
    tessaly = os.path.abspath(os.path.join(args.build, "tessaly"))
    make_feed = os.path.abspath(os.path.join(args.build, "make_feed"))
    print("goal: auto at most 1.5x the fixed gate")
    with tempfile.TemporaryDirectory(prefix="tessaly-auto-cost-") as folder:
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"))
        for rate, channels, seconds in FEEDS:
            measure(tessaly, make_feed, folder, env, rate, channels, max(1, seconds * args.seconds // 1800),
                    args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
