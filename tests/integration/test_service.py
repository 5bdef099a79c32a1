# SPDX-License-Identifier: GPL-3.0-or-later
"""The user service: the unit as systemd reads it, and its command as the
service manager runs it, with the instance name and the drop-in's options
reaching `tessaly record` whole and the instance made safe for a file name.
No user service manager is started here: the command runs with the shell
the unit names, the manager's own expansions done as it does them."""
import json
import os
import re
import shlex
import shutil
import subprocess
import time
import unittest

from harness import PATIENCE_S, TESSALY, Workspace, log_lines

SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")
UNIT = os.path.join(SOURCE, "dist", "tessaly-record@.service")
OVERRIDE = os.path.join(SOURCE, "dist", "tessaly-record-override.conf")


def setting(text, key):
    """The last value of key in a unit's text, comments left out."""
    values = [l.split("=", 1)[1] for l in text.splitlines() if l.startswith(key + "=")]
    return values[-1]


def manager_words(line, instance, home, environment):
    """The words the service manager makes of an ExecStart= line: split as
    a shell would, then specifiers and $NAME words expanded, $$ and %% left
    as one character."""
    words = []
    for word in shlex.split(line):
        if re.fullmatch(r"\$[A-Za-z_][A-Za-z0-9_]*", word):
            words += environment.get(word[1:], "").split()
            continue
        word = re.sub(r"%(.)", lambda m: {"I": instance, "h": home, "%": "%"}[m[1]], word)
        words.append(word.replace("$$", "$"))
    return words


# Stands in for the installed program: keeps the arguments the service gave
# it, then records the demo feed in place of the sound card they name.
STAND_IN = """#!/usr/bin/env python3
import json, os, sys
args = sys.argv[1:]
with open(os.environ["SERVICE_ARGS"], "w") as f:
    json.dump(args, f)
args[args.index("--input") + 1] = os.environ.get("SERVICE_INPUT", "demo")
args += json.loads(os.environ.get("SERVICE_EXTRA", "[]"))
os.execv({real!r}, [{real!r}] + args)
"""

# ProtectSystem=strict, ProtectHome=read-only and ReadWritePaths= of the
# recordings' folder, NoNewPrivileges=yes, in a mount namespace of its own.
SANDBOX = """
folder=$1; shift
mount --make-rprivate /
mount --bind "$folder" "$folder"
findmnt -rn -o TARGET | while read -r m; do
  case "$m" in "$folder"|/proc*|/sys*|/dev*) continue;; esac
  mount -o remount,bind,ro "$m" 2>/dev/null || true
done
if touch /usr/.tessaly-sandbox "$HOME/.tessaly-sandbox" 2>/dev/null; then echo "not read-only" >&2; exit 1; fi
exec setpriv --no-new-privs "$@"
"""


def can_sandbox():
    return (os.geteuid() == 0 and shutil.which("unshare") and shutil.which("setpriv") and
            subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode == 0)


class Unit(Workspace):
    def setUp(self):
        super().setUp()
        with open(UNIT) as f:
            self.unit = f.read()
        self.home = self.env["HOME"]
        self.folder = os.path.join(self.home, "Recordings", "tessaly")
        bin_dir = self.path("bin")
        os.mkdir(bin_dir)
        stand_in = os.path.join(bin_dir, "tessaly")
        with open(stand_in, "w") as f:
            f.write(STAND_IN.format(real=os.path.abspath(TESSALY)))
        os.chmod(stand_in, 0o755)
        self.env["PATH"] = bin_dir + os.pathsep + self.env["PATH"]
        # Where the stand-in keeps them: the one folder a sandboxed run may write.
        self.args_file = os.path.join(self.folder, ".service-args.json")
        self.env["SERVICE_ARGS"] = self.args_file

    def start(self, instance, environment=None, sandbox=False):
        """Runs the unit's commands for this instance as the manager would;
        with sandbox, ExecStart as its hardening leaves it: every mount
        read-only but the recordings' folder, and no new privileges."""
        for key in ("ExecStartPre", "ExecStart"):
            line = setting(self.unit, key).lstrip("+")
            words = manager_words(line, instance, self.home, environment or {})
            if sandbox and key == "ExecStart":
                words = ["unshare", "--mount", "sh", "-ec", SANDBOX, "sandbox", self.folder] + words
            run = subprocess.run(words, capture_output=True, text=True, env=self.env, cwd=self.dir,
                                 timeout=PATIENCE_S)
            self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.args_file) as f:
            return json.load(f)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "needs systemd-analyze (scripts/install-deps --tests)")
    def test_systemd_reads_the_unit_without_a_complaint(self):
        units = self.path("units")
        os.mkdir(units)
        shutil.copy(UNIT, units)
        shutil.copy(os.path.join(os.path.dirname(UNIT), "tessaly-serve.service"), units)
        os.symlink("tessaly-record@.service", os.path.join(units, "tessaly-record@USB\\x20Audio.service"))
        for name in ("tessaly-record@.service", "tessaly-record@USB\\x20Audio.service", "tessaly-serve.service"):
            with self.subTest(name):
                run = subprocess.run(["systemd-analyze", "--user", "--man=no", "verify", os.path.join(units, name)],
                                     capture_output=True, text=True, env=self.env, timeout=PATIENCE_S)
                self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))
        # The hardening a user unit can take, with the recordings writable.
        for key, value in (("NoNewPrivileges", "yes"), ("PrivateTmp", "yes"), ("ProtectSystem", "strict"),
                           ("ProtectHome", "read-only"), ("ReadWritePaths", "%h/Recordings/tessaly"),
                           ("RestrictAddressFamilies", "AF_UNIX")):
            self.assertEqual(setting(self.unit, key), value)

    def test_instance_names_the_input_whole_and_the_files_safely(self):
        cases = (
            ("USB Audio", "USB_Audio"),
            ("hw:1,0", "hw_1_0"),
            ("a/../b", "a_.._b"),
            ("x;$(touch pwned) `touch pwned` 'q\"", "x___touch_pwned___touch_pwned___q_"),
        )
        for instance, safe in cases:
            with self.subTest(instance):
                args = self.start(instance)
                self.assertEqual(args, ["record", f"{self.folder}/{safe}-%Y%m%d.WAV", "--input", f"device:{instance}",
                                        "--rotate", "daily", "--keep-free", "10%", "--quiet"])
                recordings = [f for f in os.listdir(self.folder) if f.startswith(safe + "-")]
                self.assertTrue(any(re.fullmatch(re.escape(safe) + r"-\d{8}\.WAV", f) for f in recordings), recordings)
        self.assertFalse(os.path.exists(self.path("pwned")))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "pwned")))

    def test_drop_in_options_reach_the_recorder(self):
        with open(OVERRIDE) as f:
            override = f.read()
        # The example's full command is the unit's, with only the space to keep free changed.
        example = [l[1:] for l in override.splitlines() if l.startswith("#ExecStart=/")][0]
        self.assertEqual(example.split("=", 1)[1].replace("--keep-free 20G", "--keep-free 10%%"),
                         setting(self.unit, "ExecStart"))
        line = [l[1:] for l in override.splitlines() if l.startswith("#Environment=")][0]
        options = shlex.split(line.split("=", 1)[1])[0].split("=", 1)[1].replace("%h", self.home)
        hooks = os.path.join(self.home, ".local", "bin")
        os.makedirs(hooks)
        for name in ("tessaly-transmission", "tessaly-event"):
            with open(os.path.join(hooks, name), "w") as f:
                f.write(f"#!/bin/sh\necho \"$1\" >> \"{self.folder}/{name}.txt\"\n")
            os.chmod(os.path.join(hooks, name), 0o755)

        args = self.start("USB Audio", {"TESSALY_RECORD_OPTIONS": options})
        self.assertEqual(args[9:], options.split())
        # A run that passes local midnight rotates: count the lines of every day's log.
        recordings = [f for f in os.listdir(self.folder) if f.endswith(".WAV")]
        logged = [line for r in recordings for line in log_lines(os.path.join(self.folder, r[:-4] + ".LOG"))]
        split = sorted(n for n in os.listdir(os.path.join(self.folder, "split")) if not n.startswith("."))
        self.assertEqual(len([f for f in split if f.endswith(".wav")]), len(logged))
        # The hook ran once for each file of the split.
        with open(os.path.join(self.folder, "tessaly-transmission.txt")) as f:
            self.assertEqual(sorted(os.path.basename(l.strip()) for l in f), [f for f in split if f.endswith(".wav")])

    @unittest.skipUnless(can_sandbox(), "needs root and mount namespaces to stand in for the service's sandbox")
    def test_hardened_run_rotates_deletes_and_runs_hooks(self):
        """Rotation at midnight, retention deleting the last run's recordings
        and their split files, and a hook for each transmission, all with only
        the folder writable."""
        feed = self.make_feed("feed.wav", "--seconds", 30, "--bursts", "2:3,20:3")
        hook = self.path("hook")
        with open(hook, "w") as f:
            f.write(f"#!/bin/sh\necho \"$1\" >> \"{self.folder}/hook.txt\"\n")
        os.chmod(hook, 0o755)
        self.env["SERVICE_INPUT"] = "file:" + feed
        options = {"TESSALY_RECORD_OPTIONS": f"--split {self.folder}/split --on-transmission {hook}"}
        keep_days = 0.000001
        for start, keep in (("2026-03-04T23:59:50", []), ("2026-03-05T23:59:50", ["--keep-days", f"{keep_days:f}"])):
            if keep:
                # Ages are told by the real clock: on a fast machine the second
                # run can begin before the first run's files are that old.
                newest = max(os.stat(os.path.join(self.folder, f)).st_mtime for f in os.listdir(self.folder)
                             if f.endswith(".WAV"))
                while time.time() <= newest + keep_days * 86400:
                    time.sleep(0.01)
            self.env["SERVICE_EXTRA"] = json.dumps(["--start", start] + keep)
            self.start("USB Audio", options, sandbox=True)
        recordings = sorted(f for f in os.listdir(self.folder) if f.endswith(".WAV"))
        # The first night's two files went before the second began (else its
        # first file would be USB_Audio-20260305-1.WAV); its own two are there.
        self.assertEqual(recordings, ["USB_Audio-20260305.WAV", "USB_Audio-20260306.WAV"])
        with open(os.path.join(self.folder, "hook.txt")) as f:
            self.assertEqual(len(f.read().split()), 4)
        # The first night's calls went with its recordings; the second's stay.
        split = sorted(n for n in os.listdir(os.path.join(self.folder, "split")) if not n.startswith("."))
        self.assertEqual([n[:8] for n in split], ["20260305", "20260305", "20260306", "20260306"])
