#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Offline gating throughput: tessaly record against SoX and FFmpeg.

Makes three deterministic feeds with build/make_feed in a temporary
directory (one hour of 48000 Hz stereo 16-bit and eight hours of 8000 Hz
mono 8-bit with bursts at random, about 38% kept; and a busy hour of 48000 Hz
stereo 16-bit, about three quarters kept), warms the page cache, then times
each tool on each feed in interleaved rounds:

  cp       a plain copy: the floor for anything that reads and writes the feed
  sox      sox IN OUT silence -l 1 0 5% -1 1.0t 5%
  ffmpeg   silenceremove with the same 5% thresholds, a one-second hang and
           stop_silence=1
  tessaly  tessaly record OUT --input file:IN --quiet, Squelch 5, 1000 ms
           delay, in an isolated XDG_CONFIG_HOME holding no settings file

in three ways:

  a  write-back waited for (sync) and the previous output removed before
     every run: the machine as quiet as it gets
  b  back to back, as users run it: each run overwrites the previous
     output of the same tool without waiting for its write-back
  c  as b, with one core kept busy by another process (yes > /dev/null)

and prints one table: the median wall time of each tool, our throughput as
a ratio to SoX's (the median, and the range of the per-round ratios, which
shows the noise), our CPU seconds, our wake-ups (voluntary context
switches) per second of audio and our peak memory (/usr/bin/time %M). It
checks that our kept duration is within 2% of SoX's. Last, unless
--skip-live, it records the demo feed in real time at 48000 Hz stereo 16-bit
for a minute and reports the CPU it used as a share of one core: once
headless (record --input demo --realtime), once with the window open on a
virtual X display (Xvfb), where the window paces the source itself and
xdotool presses Open, types the file name into the save dialog and presses
Record, as a user would. The window's figures count a minute with the window
idle and the minute after recording has begun, so start-up is left out; the
headless figure is the whole run (--live-only runs only it, --window-only
only the window's). Beside them, as the floor, the same measure
of a process that does nothing but wake at the display timer's period: a
plain sleep loop, and an empty Qt window with a QTimer. Each window figure
comes with the process's wake-ups per second: the context switches of all
its threads (voluntary and not), from /proc.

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

# A busy hour: an 8-second transmission every 12 seconds.
BUSY_BURSTS = ",".join(f"{start}:8" for start in range(1, 3600 - 8, 12))
FEEDS = [
    # name, make_feed arguments, description
    ("hour", ["--rate", "48000", "--channels", "2", "--bits", "16", "--seconds", "3600",
              "--random", "200", "--seed", "1"], "1 h 48000 Hz stereo 16-bit"),
    ("night", ["--rate", "8000", "--channels", "1", "--bits", "8", "--seconds", "28800",
               "--random", "1500", "--seed", "2"], "8 h 8000 Hz mono 8-bit"),
    ("busy", ["--rate", "48000", "--channels", "2", "--bits", "16", "--seconds", "3600",
              "--bursts", BUSY_BURSTS], "1 h 48000 Hz stereo 16-bit, busy"),
]
MODES = {
    "a": "sync and a fresh output before each run",
    "b": "back to back, overwriting, no sync",
    "c": "as b, one core kept busy (yes)",
}
# Throughput goals against SoX, per mode.
GOALS = {"a": 8.0, "b": 8.0, "c": 5.0}

SOX_EFFECT = ["silence", "-l", "1", "0", "5%", "-1", "1.0t", "5%"]
FFMPEG_FILTER = ("silenceremove=start_periods=1:start_threshold=0.05:"
                 "stop_periods=-1:stop_duration=1:stop_threshold=0.05:stop_silence=1")
KEPT_DURATION_TOLERANCE = 0.02
LIVE_SECONDS = 60
LIVE_CPU_LIMIT_PERCENT = 1.0
# The window's peak resident memory while recording.
PEAK_LIMIT_MB = 40.0
# Headless there is no window to paint: half the window's share.
HEADLESS_CPU_LIMIT_PERCENT = 0.5
# The idle window's goals: it sleeps between the seconds its clocks show.
IDLE_CPU_LIMIT_PERCENT = 0.1
IDLE_WAKEUP_LIMIT_PER_SECOND = 5.0
TIME = "/usr/bin/time"
# The window's settings for the live run: 48000 Hz stereo 16-bit, no codec.
WINDOW_SETTINGS = {"SampleRate": 48000, "AudioChannels": 1, "AudioResolution": 1, "Compression": 0}
SAVE_DIALOG_TITLE = "Save Waveform File As"
# The status window's display timer: once a second, at the wall clock's second.
DISPLAY_TIMER_MS = 1000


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
    """Runs a command under /usr/bin/time; returns (wall s, user s, sys s,
    peak KB, voluntary context switches of all its threads)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as stats:
        full = [TIME, "-o", stats.name, "-f", "%e %U %S %M %w"] + command
        start = time.perf_counter()
        done = subprocess.run(full, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        wall = time.perf_counter() - start
        if done.returncode != 0:
            fail(f"{' '.join(command)} failed ({done.returncode}): {done.stderr.strip()}")
        fields = stats.read().split()
    _, user, system, peak_kb, waits = fields[-5:]
    return wall, float(user), float(system), int(peak_kb), int(waits)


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
                                 "--squelch", "5", "--quiet", "--overwrite"], env),
    ]


def warm(feed):
    with open(feed, "rb") as f:          # into the page cache
        while f.read(1 << 24):
            pass


def remove_outputs(work, name):
    for tool in ("cp", "sox", "ffmpeg", "tessaly"):
        out = os.path.join(work, f"{name}-{tool}.wav")
        for leftover in (out, out[:-4] + ".LOG", out[:-4] + ".jsonl"):
            if os.path.exists(leftover):
                os.remove(leftover)


def bench_feed(build, name, feed, mode, rounds, work, env):
    """Interleaved rounds of every tool on one feed in one mode; returns
    {tool: [timed() result per round]} and the kept seconds of sox and ours."""
    warm(feed)
    remove_outputs(work, name)
    os.sync()       # the new feed's write-back must not compete with the timed runs
    runs = {}
    kept = {}
    busy = subprocess.Popen(["sh", "-c", "exec yes > /dev/null"]) if mode == "c" else None
    try:
        for _ in range(rounds):
            for tool, command, tool_env in tools_for(build, feed, work, env):
                out = os.path.join(work, f"{name}-{tool}.wav")
                if mode == "a":
                    remove_outputs(work, name)
                    os.sync()   # nor a previous run's
                runs.setdefault(tool, []).append(timed(command(out), env=tool_env, cwd=work))
                if tool in ("sox", "tessaly"):
                    kept[tool] = wav_seconds(out)
    finally:
        if busy is not None:
            busy.kill()
            busy.wait()
    remove_outputs(work, name)
    return runs, kept


def report(results):
    """One table: a row per feed and mode."""
    tools = ("cp", "sox", "ffmpeg", "tessaly")
    print("\noffline gating, median wall seconds of each tool; tessaly against sox as the ratio of the")
    print("medians [lowest..highest ratio of one round]; our CPU seconds, wake-ups per second of audio")
    print("and peak memory")
    for mode, text in MODES.items():
        print(f"  {mode}: {text} (goal {GOALS[mode]:g}x)")
    header = (f"  {'feed':6} {'mode':4} " + " ".join(f"{t:>8}" for t in tools) +
              f" {'vs sox':>7} {'range':>13} {'goal':>5} {'cpu s':>6} {'wake/s':>7} {'peak MB':>8}")
    print(header)
    all_ok = True
    for (name, mode), (seconds, runs, kept) in results.items():
        walls = {t: statistics.median(r[0] for r in runs[t]) for t in tools}
        ratio = walls["sox"] / walls["tessaly"]
        per_round = [s[0] / o[0] for s, o in zip(runs["sox"], runs["tessaly"])]
        ours = runs["tessaly"]
        cpu = statistics.median(r[1] + r[2] for r in ours)
        wakes = statistics.median(r[4] for r in ours) / seconds
        peak = max(r[3] for r in ours) / 1024
        met = ratio >= GOALS[mode]
        print(f"  {name:6} {mode:4} " + " ".join(f"{walls[t]:8.3f}" for t in tools) +
              f" {ratio:6.2f}x {min(per_round):5.2f}..{max(per_round):5.2f}x {'ok' if met else 'NO':>5}"
              f" {cpu:6.3f} {wakes:7.2f} {peak:8.1f}")
        difference = abs(kept["tessaly"] - kept["sox"]) / kept["sox"]
        if difference > KEPT_DURATION_TOLERANCE:
            print(f"  {name} {mode}: kept audio differs: tessaly {kept['tessaly']:.1f} s, "
                  f"sox {kept['sox']:.1f} s ({100 * difference:.2f}% apart)")
            all_ok = False
    for name, _, _ in FEEDS:
        kept_runs = [v[2] for (n, _), v in results.items() if n == name]
        if kept_runs:
            seconds = next(v[0] for (n, _), v in results.items() if n == name)
            k = kept_runs[0]
            print(f"  {name}: kept {k['tessaly']:.1f} s of {seconds:.0f} s ({100 * k['tessaly'] / seconds:.0f}%), "
                  f"sox {k['sox']:.1f} s")
    return all_ok


def live_cpu(build, work, env):
    out = os.path.join(work, "live.wav")
    command = [os.path.join(build, "tessaly"), "record", out, "--input", "demo", "--realtime",
               "--rate", "48000", "--channels", "2", "--bits", "16",
               "--duration", str(LIVE_SECONDS), "--quiet"]
    wall, user, system, peak_kb, waits = timed(command, env=env, cwd=work)
    os.remove(out)
    percent = 100 * (user + system) / wall
    verdict = "ok" if percent < HEADLESS_CPU_LIMIT_PERCENT else "OVER"
    print(f"\nlive: demo feed in real time, 48000 Hz stereo 16-bit, {wall:.1f} s: "
          f"CPU {user:.2f} s user + {system:.2f} s sys = {percent:.2f}% of one core "
          f"(limit {HEADLESS_CPU_LIMIT_PERCENT}%: {verdict}), {waits / wall:.1f} voluntary wake-ups/s, "
          f"peak {peak_kb / 1024:.1f} MB")
    return percent < HEADLESS_CPU_LIMIT_PERCENT


def cpu_seconds(pid):
    """CPU time of a process and all its threads so far, from the kernel's
    per-thread run time (nanoseconds; the figure time and pidstat scale their
    tick counts to)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass     # a thread that ended meanwhile
    return total / 1e9


def context_switches(pid):
    """Times the threads of pid have been switched out so far: each one a
    wake-up to come (voluntary: it slept; nonvoluntary: it was preempted)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass     # a thread that ended meanwhile
    return total


def share_over(pid, seconds):
    """Share of one core, in percent, that pid uses over the next seconds,
    and its wake-ups per second."""
    start_cpu, start_switches, start = cpu_seconds(pid), context_switches(pid), time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - start
    return 100 * (cpu_seconds(pid) - start_cpu) / wall, (context_switches(pid) - start_switches) / wall


def peak_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def wait_until(done, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        result = done()
        if result:
            return result
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def free_display():
    for number in range(90, 200):
        if not os.path.exists(f"/tmp/.X{number}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{number}"):
            return number
    fail("no free X display number")


def floor_share(build, env, bare):
    """CPU share of a process that only wakes at the display timer's period."""
    command = [os.path.join(build, "idle_timer_window"), str(DISPLAY_TIMER_MS)] + (["--bare"] if bare else [])
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)    # past start-up
        if process.poll() is not None:
            raise RuntimeError(f"{' '.join(command)} ended early")
        return share_over(process.pid, LIVE_SECONDS) + (peak_mb(process.pid),)
    finally:
        process.kill()
        process.wait()


def live_window_cpu(build, work):
    """Floors, then the window idle and recording; None if it could not run."""
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            print(f"\nlive with the window: skipped ({tool} is missing)")
            return None
    number = free_display()
    config = os.path.join(work, "window-config")
    os.makedirs(os.path.join(config, "tessaly"))
    with open(os.path.join(config, "tessaly", "QUORVEL.INI"), "w") as f:
        f.write("[INIT]\n" + "".join(f"{k}={v}\n" for k, v in WINDOW_SETTINGS.items()))
    runtime = os.path.join(work, "window-runtime")
    os.mkdir(runtime, 0o700)
    env = dict(os.environ, DISPLAY=f":{number}", XDG_CONFIG_HOME=config, XDG_RUNTIME_DIR=runtime)
    env.pop("QT_QPA_PLATFORM", None)
    out = os.path.join(work, "window.WAV")
    xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    app = None

    def xdotool(*args):
        done = subprocess.run(["xdotool", *map(str, args)], env=env, capture_output=True, text=True, timeout=10)
        return done.stdout.split() if done.returncode == 0 else []

    def title(window):
        done = subprocess.run(["xdotool", "getwindowname", window], env=env, capture_output=True, text=True)
        return done.stdout.strip()

    try:
        wait_until(lambda: os.path.exists(f"/tmp/.X11-unix/X{number}"), 10, "Xvfb")
        bare = floor_share(build, env, bare=True)
        empty = floor_share(build, env, bare=False)
        app = subprocess.Popen([os.path.join(build, "tessaly"), "--input", "demo"], env=env, cwd=work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        main_window = wait_until(lambda: xdotool("search", "--onlyvisible", "--pid", app.pid), 20,
                                 "the status window")[0]
        time.sleep(1)   # past start-up
        idle = share_over(app.pid, LIVE_SECONDS) + (peak_mb(app.pid),)
        xdotool("windowfocus", "--sync", main_window)
        xdotool("key", "--window", main_window, "o")
        dialog = wait_until(lambda: xdotool("search", "--onlyvisible", "--name", SAVE_DIALOG_TITLE), 10,
                            "the save dialog")[0]
        xdotool("windowfocus", "--sync", dialog)
        xdotool("type", "--delay", "2", out)
        xdotool("key", "Return")
        wait_until(lambda: title(main_window).startswith("Ready"), 10, "the recording to open")
        xdotool("windowfocus", "--sync", main_window)
        xdotool("key", "--window", main_window, "r")
        wait_until(lambda: title(main_window).startswith("Recording"), 10, "recording to start")
        time.sleep(1)   # past the first buffers and paints
        recording = share_over(app.pid, LIVE_SECONDS)
        peak = peak_mb(app.pid)
        recorded = os.path.getsize(out)
        for key in ("s", "c", "x"):     # Stop, Close, Exit
            xdotool("key", "--window", main_window, key)
            time.sleep(0.5)
        app.wait(timeout=10)
    except (RuntimeError, subprocess.TimeoutExpired) as error:
        print(f"\nlive with the window: could not be measured ({error})")
        return None
    finally:
        if app is not None and app.poll() is None:
            app.kill()
            app.wait()
        xvfb.terminate()
        xvfb.wait()
    (bare, bare_wakes, bare_peak), (empty, empty_wakes, empty_peak) = bare, empty
    (idle, idle_wakes, idle_peak), (recording, recording_wakes) = idle, recording
    idle_ok = idle < IDLE_CPU_LIMIT_PERCENT and idle_wakes <= IDLE_WAKEUP_LIMIT_PER_SECOND
    verdict = "ok" if recording < LIVE_CPU_LIMIT_PERCENT else "OVER"
    peak_verdict = "ok" if peak <= PEAK_LIMIT_MB else "OVER"
    idle_verdict = "ok" if idle_ok else "OVER"

    def ratio(value, floor):
        return f"{value / floor:6.2f}x" if floor > 0 else "     -"

    print(f"\nlive with the window (Xvfb), {LIVE_SECONDS} s each; CPU as a share of one core, "
          f"wake-ups as context switches of all threads per second:")
    print(f"  {'':44} {'CPU':>7}  {'wake-ups/s':>10}  {'peak MB':>7}  {'CPU / floor':>11}")
    print(f"  {'sleep loop waking every ' + str(DISPLAY_TIMER_MS) + ' ms':44} {bare:6.3f}%  {bare_wakes:10.1f}  "
          f"{bare_peak:7.1f}")
    print(f"  {'empty Qt window, ' + str(DISPLAY_TIMER_MS) + ' ms timer (the floor)':44} {empty:6.3f}%  "
          f"{empty_wakes:10.1f}  {empty_peak:7.1f}")
    print(f"  {'tessaly, window open, idle':44} {idle:6.3f}%  {idle_wakes:10.1f}  {idle_peak:7.1f}  "
          f"{ratio(idle, empty):>11}   (limits {IDLE_CPU_LIMIT_PERCENT}%, {IDLE_WAKEUP_LIMIT_PER_SECOND:g}/s: "
          f"{idle_verdict})")
    print(f"  {'tessaly, recording 48000 Hz stereo 16-bit':44} {recording:6.3f}%  {recording_wakes:10.1f}  "
          f"{peak:7.1f}  {ratio(recording, empty):>11}   (limit {LIVE_CPU_LIMIT_PERCENT}%: {verdict}, "
          f"{PEAK_LIMIT_MB:g} MB: {peak_verdict}; {recorded / 1e6:.1f} MB written)")
    return recording < LIVE_CPU_LIMIT_PERCENT and peak <= PEAK_LIMIT_MB and idle_ok


def main():
    global LIVE_SECONDS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="build directory (default: build)")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default: 5)")
    parser.add_argument("--modes", default=",".join(MODES), help="comma-separated modes to run (default: a,b,c)")
    parser.add_argument("--skip-live", action="store_true", help="skip the minute-long live runs (headless and window)")
    parser.add_argument("--feeds", default=",".join(f[0] for f in FEEDS),
                        help="comma-separated feeds to run (default: all)")
    parser.add_argument("--window-only", action="store_true",
                        help="only the live run with the window (no feeds, no headless run)")
    parser.add_argument("--live-only", action="store_true",
                        help="only the headless live run (no feeds, no window)")
    parser.add_argument("--live-seconds", type=int, default=LIVE_SECONDS,
                        help=f"length of each live run (default: {LIVE_SECONDS})")
    args = parser.parse_args()
    LIVE_SECONDS = args.live_seconds

    build = os.path.abspath(args.build)
    if args.live_only and (args.window_only or args.skip_live):
        fail("--live-only goes with neither --window-only nor --skip-live")
    for tool in ("sox", "ffmpeg", "cp", TIME):
        if shutil.which(tool) is None:
            fail(f"{tool} is missing (scripts/install-deps installs it)")
    for program in ("tessaly", "make_feed", "idle_timer_window"):
        if not os.access(os.path.join(build, program), os.X_OK):
            fail(f"{build}/{program} is not built")

    wanted = args.feeds.split(",")
    modes = args.modes.split(",")
    if any(mode not in MODES for mode in modes):
        fail(f"--modes takes some of {','.join(MODES)}")
    all_ok = True
    with tempfile.TemporaryDirectory(prefix="tessaly-bench-") as work:
        config = os.path.join(work, "config")      # no settings file: the defaults
        os.mkdir(config)
        env = dict(os.environ, XDG_CONFIG_HOME=config)
        results = {}
        for name, feed_args, title in FEEDS:
            if name not in wanted or args.window_only or args.live_only:
                continue
            feed = os.path.join(work, name + ".wav")
            subprocess.run([os.path.join(build, "make_feed"), feed] + feed_args, check=True)
            seconds = wav_seconds(feed)
            print(f"{name}: {title}, {os.path.getsize(feed) / 1e6:.0f} MB, {seconds / 3600:.1f} h of audio",
                  flush=True)
            for mode in modes:
                runs, kept = bench_feed(build, name, feed, mode, args.rounds, work, env)
                results[(name, mode)] = (seconds, runs, kept)
            os.remove(feed)
        if results:
            all_ok &= report(results)
        if not args.skip_live:
            if not args.window_only:
                all_ok &= live_cpu(build, work, env)
            if not args.live_only:
                window_ok = live_window_cpu(build, work)
                all_ok &= window_ok is not False
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
