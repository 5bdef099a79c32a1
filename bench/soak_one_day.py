#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A long recording without pause, sped up: a 24-hour feed at 8000 Hz and an
8-hour one at 48000 Hz stereo 16-bit, made by make_feed in a scratch folder
(never kept), recorded by `tessaly record` as fast as it goes. For each, a
1-hour run of the same format is the baseline: the long run's peak memory
must stay within 10 % of it, every record buffer must be freed at the end
(RBAllocCount 0 in the trace) and the file must open in sox.

usage: soak_one_day.py BUILD_DIR [--hours-8k H] [--hours-48k H]"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


def run_record(build, folder, feed, name, env, extra=()):
    out = os.path.join(folder, name)
    start = time.monotonic()
    # A child of its own, so ru_maxrss is this run's peak and nobody else's.
    wrapper = [sys.executable, "-c",
               "import resource,subprocess,sys;"
               "r=subprocess.run(sys.argv[1:]);"
               "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss);sys.exit(r.returncode)",
               os.path.join(build, "tessaly"), "record", out, "--input", feed, "--quiet", *extra]
    r = subprocess.run(wrapper, cwd=folder, env=env, capture_output=True, text=True)
    seconds = time.monotonic() - start
    if r.returncode != 0:
        raise SystemExit(f"{name}: record failed: {r.stderr}")
    peak_kib = int(r.stdout.strip().splitlines()[-1])
    with open(os.path.join(folder, "Quorvel.log"), "rb") as f:
        counts = re.findall(rb"RBAllocCount= (-?\d+)\.", f.read())
    samples = subprocess.run(["soxi", "-s", out], capture_output=True, text=True, check=True).stdout.strip()
    os.remove(out)
    os.remove(os.path.join(folder, "Quorvel.log"))
    return peak_kib, counts[-1].decode() if counts else "?", int(samples), seconds


def soak(build, label, rate, channels, bits, hours):
    folder = tempfile.mkdtemp(prefix="tessaly-soak-")
    try:
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"))
        os.makedirs(os.path.join(folder, "config", "tessaly"))
        with open(os.path.join(folder, "config", "tessaly", "QUORVEL.INI"), "w") as f:
            f.write("[INIT]\ndebug=1\nCompression=0\n")
        results = {}
        for h in (1, hours):
            seconds = int(h * 3600)
            if rate * channels * bits // 8 * seconds < 4 << 30:
                feed = os.path.join(folder, "feed.wav")
                subprocess.run([os.path.join(build, "make_feed"), feed, "--rate", str(rate), "--channels",
                                str(channels), "--bits", str(bits), "--seconds", str(seconds), "--random",
                                str(int(h * 600))], check=True, env=env, capture_output=True)
                results[h] = run_record(build, folder, "file:" + feed, f"soak{h}.WAV", env, ("--squelch", "0"))
                os.remove(feed)
            else:
                # Too long for one WAV file: the built-in scanner feed instead,
                # gated as usual so that the recording stays below 4 GiB too.
                results[h] = run_record(build, folder, "demo", f"soak{h}.WAV", env,
                                        ("--rate", str(rate), "--channels", str(channels), "--bits", str(bits),
                                         "--duration", str(seconds)))
        base, long = results[1], results[hours]
        ratio = long[0] / base[0]
        print(f"{label}: {hours} h vs 1 h peak RSS {long[0]} KiB / {base[0]} KiB = {ratio:.3f}; "
              f"RBAllocCount at end {long[1]}; {long[2]} frames in the file ({long[2] / rate / 3600:.2f} h); "
              f"recorded in {long[3]:.0f} s")
        return ratio <= 1.10 and long[1] == "0" and base[1] == "0"
    finally:
        shutil.rmtree(folder, True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--hours-8k", type=float, default=24)
    p.add_argument("--hours-48k", type=float, default=8)
    a = p.parse_args()
    a.build = os.path.abspath(a.build)
    ok = soak(a.build, "8000 Hz mono 8-bit", 8000, 1, 8, a.hours_8k)
    ok = soak(a.build, "48000 Hz stereo 16-bit", 48000, 2, 16, a.hours_48k) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
