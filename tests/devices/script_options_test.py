#!/usr/bin/env python3
"""The Python scripts of tools/, tests/ and fuzz/ behave like command-line
tools: --help prints usage and exits 0, a missing or unknown argument is a
usage error (exit 2, no traceback), and neither touches a file, in the
folder it runs in or in the source tree.

usage: script_options_test.py --source DIR [unittest args]
"""
import argparse
import glob
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = None
# Modules the scripts import; they are no commands of their own.
LIBRARIES = {"scenario_lib.py", "emu_lib.py", "cardlib.py", "fetch_lib.py"}

# Script, arguments, and the exit status a user gets: missing and unknown
# arguments of every script that takes some.
BAD_ARGUMENTS = [
    ("tools/bench.py", ["--bogus"], 2),
    ("tools/firmware_texts.py", ["text", "no_such_text"], 2),
    ("tools/firmware_texts.py", [], 2),
    ("tests/fetch/package_test.py", [], 2),
    ("tools/bench.py", ["a", "b"], 2),
    ("tools/image_figures.py", [], 2),
    ("tools/image_figures.py", ["build/lpc2138", "--emu"], 2),
    ("tools/scenario_card.py", [], 2),
    ("tools/scenario_card.py", ["WORK/no-such.img"], 2),
    ("tools/scenario_nmea.py", ["--bogus"], 2),
    ("tools/fat32_card.py", [], 2),
    ("tests/stories/stories.py", ["no-such-story"], 2),
    ("tests/stories/stories.py", ["--engine", "both"], 2),
    ("tools/cards.py", ["offset"], 2),
    ("tools/cards.py", ["place", "WORK/no-such.img", "WORK/card.img", "x"], 2),
    ("tools/boot_image.py", ["WORK/no-such.elf", "WORK/w.bin"], 2),
    ("tools/boot_image.py", ["WORK/no-such.elf", "WORK/u.bin", "WORK/w.bin", "WORK/w.hex"], 2),
    ("tools/app_image.py", [], 2),
    ("tools/app_image.py", ["seal", "WORK/no-such.elf", "WORK/u.bin"], 2),
    ("tools/app_image.py", ["version", "1.x"], 2),
    ("tools/app_image.py", ["info", "WORK/no-such.bin"], 2),
    ("tests/emu/update_test.py", [], 2),
    ("tests/emu/update_test.py", ["--emu", "x", "--hex", "y", "--bogus"], 2),
    ("tools/boot_image.py", ["WORK/no-such.elf", "WORK/w.bin", "WORK/w.hex"], 2),
    ("tools/image_size.py", [], 2),
    ("tools/image_size.py", ["WORK/no-such.elf"], 2),
    ("tools/sim_speed.py", [], 2),
    ("tools/slow_card.py", [], 2),
    ("tests/reliability/slow_card_test.py", [], 2),
    ("tools/slow_card.py", ["--sim", "x", "--until"], 2),
    ("tools/fat32_card.py", [], 2),
    ("tools/fat32_card.py", ["WORK/c.img", "many"], 2),
    ("tools/fat32_card.py", ["WORK/c.img", "8", "--hint", "x"], 2),
    ("tools/cards.py", [], 2),
    ("tools/cards.py", ["offset", "WORK/no-such.img"], 2),
    ("tests/devices/sim_run_check.py", [], 2),
    ("tests/devices/sim_run_check.py", ["WORK", "-"], 2),
    ("tests/devices/sim_run_check.py", ["WORK", "-", "--"], 2),
    ("tests/devices/command_line_test.py", [], 2),
    ("tests/devices/script_options_test.py", [], 2),
    ("tests/devices/mkcard_test.py", [], 2),
    ("tests/fetch/fetch_test.py", [], 2),
    ("tests/fetch/guide_test.py", [], 2),
    ("tests/emu/run_scenarios.py", [], 2),
    ("tests/emu/faults_test.py", ["--emu"], 2),
    ("tests/emu/ram_budget_test.py", ["--sim", "x"], 2),
    ("tests/emu/register_log_test.py", [], 2),
    ("tests/emu/engines_agree_test.py", [], 2),
    ("tests/emu/energy_test.py", [], 2),
    ("tests/target/check_elf.py", [], 2),
    ("tests/target/link_budget_test.py", [], 2),
    ("tests/reference/equivalence_test.py", [], 2),
    ("tests/reference/fat32_figures_test.py", [], 2),
    ("tests/reliability/card_faults.py", [], 2),
    ("tests/reliability/card_kinds.py", [], 2),
    ("tests/reliability/power_cuts.py", [], 2),
    ("tests/reliability/fault_sweep.py", [], 2),
    ("tests/reliability/fault_sweep.py", ["--sim", "s", "--dump", "d", "--source", ".", "--every", "x"], 2),
    ("tests/reliability/fat32_sweep.py", [], 2),
    ("tests/reliability/fat32_sweep.py", ["--sim", "s", "--dump", "d", "--source", ".", "--photos", "x"], 2),
    ("tests/scenarios/logging_scenarios.py", [], 2),
    ("tests/scenarios/menu_scenarios.py", [], 2),
    ("tests/scenarios/pty_scenario.py", [], 2),
    ("tests/scenarios/safety_scenarios.py", [], 2),
    ("tests/scenarios/startup_hangs.py", [], 2),
    ("tests/fetch/guide_test.py", ["--fetch", "x", "--sim", "y", "--source", "z"], 2),
    ("fuzz/make_fat16_seeds.py", ["--bogus"], 2),
    ("fuzz/make_app_seeds.py", ["extra"], 2),
]


def scripts():
    found = []
    for pattern in ("tools/*.py", "tests/*/*.py", "fuzz/*.py"):
        for path in sorted(glob.glob(os.path.join(SOURCE, pattern))):
            if os.path.basename(path) not in LIBRARIES:
                found.append(os.path.relpath(path, SOURCE))
    return found


def snapshot(folder, skip_top=()):
    """Every file and folder under `folder` with size and modification time;
    byte-code caches left out (other tests make them meanwhile)."""
    seen = {}
    for root, dirs, files in os.walk(folder):
        if root == folder:
            dirs[:] = [d for d in dirs if d not in skip_top]
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for name in dirs + files:
            p = os.path.join(root, name)
            st = os.lstat(p)
            seen[os.path.relpath(p, folder)] = (st.st_size, st.st_mtime_ns)
    return seen


class Scripts(unittest.TestCase):

    def run_script(self, script, args, work):
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        return subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, script)] + args, cwd=work, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)

    def check_untouched(self, rows, expect_usage_on):
        tree_before = snapshot(SOURCE, skip_top=("build", ".git"))
        for script, args, status in rows:
            with tempfile.TemporaryDirectory(prefix="wayfarix-script-") as work:
                args = [a.replace("WORK", work) for a in args]
                with self.subTest(script=script, args=" ".join(args)):
                    r = self.run_script(script, args, work)
                    out = (r.stdout if expect_usage_on == "stdout" else r.stderr).decode(errors="replace")
                    self.assertEqual(r.returncode, status, r.stderr.decode(errors="replace"))
                    self.assertIn("usage:", out)
                    self.assertNotIn("Traceback", r.stderr.decode(errors="replace"))
                    self.assertEqual(os.listdir(work), [], "the script made files where it ran")
                    self.assertEqual(snapshot(SOURCE, skip_top=("build", ".git")), tree_before,
                                     "the script changed the source tree")

    def test_help_prints_usage_and_touches_nothing(self):
        found = scripts()
        self.assertIn("tools/bench.py", found)
        self.check_untouched([(s, ["--help"], 0) for s in found], "stdout")

    def test_missing_and_unknown_arguments_are_usage_errors(self):
        self.check_untouched(BAD_ARGUMENTS, "stderr")

    def test_every_script_with_arguments_has_a_bad_argument_row(self):
        covered = {row[0] for row in BAD_ARGUMENTS}
        for script in scripts():
            with open(os.path.join(SOURCE, script)) as f:
                text = f.read()
            if "add_argument" in text or "setup_from_argv" in text or "s.main()" in text or "f.main()" in text:
                self.assertIn(script, covered, "no row of BAD_ARGUMENTS tries %s" % script)


def main():
    global SOURCE
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--source", required=True, help="the source tree")
    args, rest = p.parse_known_args()
    SOURCE = os.path.abspath(args.source)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
