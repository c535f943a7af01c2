#!/usr/bin/env python3
"""wait_sums.py --check on copies of the scripts and of CMakeLists.txt, each
with one drift that a change can bring: it fails and names the case."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def check(edit=None):
    """wait_sums.py --check on a copy of this folder's scripts and CMakeLists.txt,
    edit = (file, old, new) applied to the copy first: (exit status, output)."""
    folder = tempfile.mkdtemp(prefix="velno-wait-sums-")
    try:
        for f in glob.glob(os.path.join(HERE, "*.py")) + [os.path.join(HERE, "CMakeLists.txt")]:
            shutil.copy(f, folder)
        if edit:
            name, old, new = edit
            path = os.path.join(folder, name)
            with open(path) as f:
                text = f.read()
            assert text.count(old) == 1, "the edit's text is not in %s once: %r" % (name, old)
            with open(path, "w") as f:
                f.write(text.replace(old, new))
        r = subprocess.run([sys.executable, os.path.join(folder, "wait_sums.py"), "--check"],
                           capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class CheckTest(unittest.TestCase):
    # the drift -> what the failure says
    DRIFTS = [
        ("a wait made longer, its limit left",
         ("run_e2e.py", 'the critical log line naming the file", timeout=20)',
          'the critical log line naming the file", timeout=200)'),
         "FAIL: E2E_LIMIT_license is 240, but run_e2e.run_license's waits allow 241 s, which makes 420"),
        ("a limit changed by hand",
         ("CMakeLists.txt", "set(E2E_LIMIT_language 480)", "set(E2E_LIMIT_language 420)"),
         "FAIL: E2E_LIMIT_language is 420, but run_e2e.case_language's waits allow 256 s, which makes 480"),
        ("a case without a limit",
         ("CMakeLists.txt", "set(E2E_LIMIT_screens 720)\n", ""),
         "FAIL: E2E_LIMIT_screens is missing: run_e2e.case_screens's waits allow 498 s, which makes 720"),
        ("a new case without a limit",
         ("run_e2e.py", "def case_first_start_refuse(p):",
          "def case_brand_new(p):\n    wait_window('^x$', 100)\n\n\ndef case_first_start_refuse(p):"),
         "FAIL: E2E_LIMIT_brand_new is missing: run_e2e.case_brand_new's waits allow 100 s, which makes 240"),
        ("a limit left behind by a case that went",
         ("CMakeLists.txt", "set(E2E_LIMIT_screens 720)", "set(E2E_LIMIT_screens 720)\nset(E2E_LIMIT_gone 240)"),
         "FAIL: E2E_LIMIT_gone names no case of the scripts"),
        ("the repeated run counted once",
         ("CMakeLists.txt", "set(E2E_LIMIT_drives_exit_during_digest 1500)",
          "set(E2E_LIMIT_drives_exit_during_digest 360)"),
         "FAIL: E2E_LIMIT_drives_exit_during_digest is 360"),
    ]

    def test_the_limits_as_they_are_agree(self):
        rc, out = check()
        self.assertEqual(rc, 0, out)
        self.assertIn("limits in", out)
        self.assertNotIn("FAIL", out)

    def test_each_drift_fails_naming_its_case(self):
        for what, edit, said in self.DRIFTS:
            with self.subTest(what):
                rc, out = check(edit)
                self.assertEqual(rc, 1, out)
                self.assertIn(said, out)
                self.assertEqual(out.count("FAIL: "), 1, out)


if __name__ == "__main__":
    unittest.main()
