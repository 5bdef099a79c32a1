# SPDX-License-Identifier: GPL-3.0-or-later
"""The settings file as another INI reader sees it."""
import configparser
import os
import subprocess
import tempfile
import unittest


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


if __name__ == "__main__":
    unittest.main()
