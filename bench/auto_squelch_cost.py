#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The automatic squelch's cost offline: `tessaly record` on a file flat out,
with the fixed gate and with --squelch auto, on the same feed (half an hour
at 8000 Hz, a third of it on air), in interleaved rounds; prints the best
time of each and their ratio (the goal is at most 1.5x).

    python3 bench/auto_squelch_cost.py [--build build] [--rounds 5]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time


def run_once(tessaly, feed, out, squelch, env):
    start = time.perf_counter()
    subprocess.run([tessaly, "record", out, "--input", "file:" + feed, "--squelch", squelch, "--quiet",
                    "--overwrite"], check=True, env=env, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=1800)
    args = parser.parse_args()
    tessaly = os.path.abspath(os.path.join(args.build, "tessaly"))
    make_feed = os.path.abspath(os.path.join(args.build, "make_feed"))
    with tempfile.TemporaryDirectory(prefix="tessaly-auto-cost-") as folder:
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"))
        feed = os.path.join(folder, "feed.wav")
        subprocess.run([make_feed, feed, "--seconds", str(args.seconds), "--random", str(args.seconds // 30),
                        "--seed", "3", "--noise", "-50", "--level", "-25"], check=True)
        out = os.path.join(folder, "out.wav")
        best = {"5": float("inf"), "auto": float("inf")}
        for _ in range(args.rounds):
            for squelch in best:
                best[squelch] = min(best[squelch], run_once(tessaly, feed, out, squelch, env))
    print(f"record of {args.seconds} s at 8000 Hz mono 16-bit, flat out, best of {args.rounds}:")
    print(f"  fixed (--squelch 5) {best['5']:.3f} s, auto {best['auto']:.3f} s, "
          f"ratio {best['auto'] / best['5']:.2f}x (goal <= 1.5x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
