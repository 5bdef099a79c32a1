# SPDX-License-Identifier: GPL-3.0-or-later
"""The settings file as another INI reader sees it."""
import configparser
import math
import os
import stat
import struct
import subprocess
import tempfile
import unittest
import wave

from harness import TESSALY, Workspace, log_lines


def probe_path():
    return os.path.join(os.environ["TESSALY_BUILD_DIR"], "settings_probe")


class SettingsFileTest(unittest.TestCase):
    def run_probe(self, config_home):
        env = dict(os.environ, XDG_CONFIG_HOME=config_home)
        result = subprocess.run([probe_path()], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def test_first_run_file_has_one_section_with_all_keys(self):
        with tempfile.TemporaryDirectory() as home:
            path = self.run_probe(home)
            self.assertEqual(path, os.path.join(home, "tessaly", "QUORVEL.INI"))
            parser = configparser.ConfigParser()
            parser.optionxform = str  # keep the spelling as stored
            with open(path, encoding="ascii") as f:
                parser.read_file(f)

            self.assertEqual(parser.sections(), ["Init"])
            section = parser["Init"]
            self.assertEqual(
                list(section.keys()),
                ["Calibration", "SampleRate", "AudioResolution", "AudioChannels",
                 "ScrollTime", "Squelch", "LogScroll", "Pip"])
            self.assertEqual(
                {k: section[k] for k in list(section.keys())[1:]},
                {"SampleRate": "22050", "AudioResolution": "1", "AudioChannels": "1",
                 "ScrollTime": "250", "Squelch": "12", "LogScroll": "1", "Pip": "1"})

            text = section["Calibration"]
            self.assertEqual(len(text), 186)
            self.assertRegex(text, r"\A[0-9A-F]{186}\Z")
            data = bytes.fromhex(text)
            self.assertEqual(list(data[:92]), [(i * 7 + 3) & 0xFF for i in range(92)])
            self.assertEqual(data[92], sum(data[:92]) & 0xFF)

    def test_rerun_keeps_one_section_and_leaves_no_temporary_files(self):
        with tempfile.TemporaryDirectory() as home:
            path = self.run_probe(home)
            with open(path, "a", encoding="ascii") as f:
                f.write("; added by hand\n[Other]\nkeep=me\n")
            self.run_probe(home)
            parser = configparser.ConfigParser()
            with open(path, encoding="ascii") as f:
                parser.read_file(f)
            self.assertEqual(parser.sections(), ["Init", "Other"])
            self.assertEqual(parser["Other"]["keep"], "me")
            self.assertEqual(os.listdir(os.path.dirname(path)), ["QUORVEL.INI"])


DC_MODE_CAL, DC_MODE_LOCK = 1127, 1128


def calibration_text(mode, left=0, left_ring=(0,) * 20, index=0):
    """A calibration record in its stored form: hex bytes and a checksum."""
    data = struct.pack("<ihh20h20hi", mode, left, 0, *left_ring, *((0,) * 20), index)
    return data.hex().upper() + "%02X" % (sum(data) & 0xFF)


def mean_sample(path):
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1
        frames = w.readframes(w.getnframes())
    samples = struct.unpack("<%dh" % (len(frames) // 2), frames)
    return sum(samples) / len(samples)


class RecordUsesStoredSettings(Workspace):
    def settings_file(self):
        return os.path.join(self.dir, "config", "tessaly", "QUORVEL.INI")

    def write_raw_settings(self, text):
        os.makedirs(os.path.dirname(self.settings_file()), exist_ok=True)
        with open(self.settings_file(), "w") as f:
            f.write(text)

    def test_stored_dc_correction_is_applied_and_never_written_back(self):
        # 4 s of 16-bit mono with a DC offset of 3000 (above the 5 % squelch)
        # and one tone second in the middle.
        dc, rate = 3000, 8000
        feed = self.path("offset.wav")
        with wave.open(feed, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(struct.pack("<%dh" % (4 * rate), *(
                dc + (round(8000 * math.sin(2 * math.pi * 500 * i / rate)) if rate <= i < 2 * rate else 0)
                for i in range(4 * rate))))
        cases = [
            ("lock", calibration_text(DC_MODE_LOCK, left=dc)),
            # Cal carries on from the stored ring and its index.
            ("cal", calibration_text(DC_MODE_CAL, left=dc, left_ring=(dc,) * 20, index=7)),
        ]
        for name, record in cases:
            with self.subTest(name):
                self.write_raw_settings(f"[Init]\nCalibration={record}\n")
                with open(self.settings_file(), "rb") as f:
                    before = f.read()
                out = self.path(f"{name}.WAV")
                run = self.record(out, "--input", f"file:{feed}")
                self.assertEqual(run.returncode, 0, run.stderr)
                # Corrected, the DC-only seconds stay below the squelch: one
                # transmission, and the audio kept is centred on zero.
                self.assertEqual(len(log_lines(self.path(f"{name}.LOG"))), 1)
                self.assertLess(abs(mean_sample(out)), 300)
                with open(self.settings_file(), "rb") as f:
                    self.assertEqual(f.read(), before)

    def test_squelch_delay_below_the_minimum_records_as_the_minimum(self):
        recordings = []
        for delay in (0, 30):
            self.write_raw_settings(f"[INIT]\nSquelchDelayTimeMs={delay}\n")
            out = self.path(f"delay{delay}.WAV")
            run = self.record(out, "--input", "demo", "--duration", 5)
            self.assertEqual(run.returncode, 0, run.stderr)
            with wave.open(out, "rb") as w:
                recordings.append((w.getframerate(), w.readframes(w.getnframes())))
            recordings[-1] += (len(log_lines(self.path(f"delay{delay}.LOG"))),)
        self.assertEqual(recordings[0], recordings[1])

    def test_a_settings_file_that_is_not_one_is_passed_over_and_left_alone(self):
        defaults = subprocess.run([TESSALY, "formats"], capture_output=True, text=True, env=self.env,
                                  cwd=self.dir, timeout=60)
        self.assertEqual(defaults.returncode, 0, defaults.stderr)
        path = self.settings_file()
        cases = [
            ("fifo", lambda: os.mkfifo(path)),
            ("link_to_dev_zero", lambda: os.symlink("/dev/zero", path)),
            ("oversized", lambda: self.write_raw_settings("[INIT]\nSampleRate=0\n;" + "x" * (2 << 20) + "\n")),
        ]
        for name, make in cases:
            with self.subTest(name):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                if os.path.lexists(path):
                    os.remove(path)
                make()
                before = os.lstat(path)
                formats = subprocess.run([TESSALY, "formats"], capture_output=True, text=True, env=self.env,
                                         cwd=self.dir, timeout=60)
                self.assertEqual(formats.returncode, 0, formats.stderr)
                self.assertEqual(formats.stdout, defaults.stdout)
                self.assertIn("not read", formats.stderr)
                out = self.path(f"{name}.WAV")
                run = self.record(out, "--input", "demo", "--duration", 1, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr)
                after = os.lstat(path)
                self.assertEqual((after.st_ino, after.st_mode, after.st_size),
                                 (before.st_ino, before.st_mode, before.st_size))

    def test_formats_refuses_a_stored_rate_that_is_no_rate(self):
        for rate in (0, -8000, 999999999):
            with self.subTest(rate=rate):
                self.write_raw_settings(f"[INIT]\nSampleRate={rate}\n")
                run = subprocess.run([TESSALY, "formats"], capture_output=True, text=True, env=self.env,
                                     cwd=self.dir, timeout=60)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, "")
                self.assertIn(f"SampleRate={rate}", run.stderr)
                given = subprocess.run([TESSALY, "formats", "--rate", "8000"], capture_output=True, text=True,
                                       env=self.env, cwd=self.dir, timeout=60)
                self.assertEqual(given.returncode, 0, given.stderr)
                self.assertIn("0x0001", given.stdout)


if __name__ == "__main__":
    unittest.main()
