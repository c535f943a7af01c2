#!/usr/bin/env python3
"""The check of calls by path (scripts/check-path-calls.py) on a small fixture
tree (tests/support/path_calls_fixture): a call the allow-list does not keep
fails the check, a kept one passes, an entry without its reason or for a call
that went fails; comments, texts, the algorithm std::remove and the held-place
type's own files are no calls; --update adds the missing entries as TODO and
keeps the reasons given."""
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent.parent
SCRIPT = SOURCE / "scripts/check-path-calls.py"
FIXTURE = Path(__file__).resolve().parent / "path_calls_fixture"
failures = []

OPEN = "creation/writer.cpp | Writer::Write | %s | ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)\n"
REMOVE_ALL = "creation/writer.cpp | Clear | %s | fs::remove_all(folder, ec)\n"


def check(cond, what):
    if not cond:
        failures.append(what)


def run(root, allow, *extra):
    r = subprocess.run([sys.executable, str(SCRIPT), "--root", str(root), "--allow", str(allow), *extra],
                       capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


with tempfile.TemporaryDirectory() as tmp:
    root = Path(tmp) / "tree"
    shutil.copytree(FIXTURE, root)
    allow = Path(tmp) / "allowed.txt"

    code, out = run(root, allow)
    check(code == 1, "no allow-list: the check passed:\n" + out)
    check("creation/writer.cpp:22: a call by path that the allow-list does not keep (in Writer::Write): "
          "::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)" in out, "the open is not named:\n" + out)
    check("(in Clear): fs::remove_all(folder, ec)" in out, "the call over two lines is not named:\n" + out)
    for absent in ("unlink", "rename", "/etc/shadow", "v.begin()", "core/held_place.cpp"):
        check(absent not in out, "%s was taken for a call:\n%s" % (absent, out))

    allow.write_text("# kept\n" + OPEN % "a place only root can change: the program folder")
    code, out = run(root, allow)
    check(code == 1 and "fs::remove_all" in out and "::open(" not in out,
          "one call kept, one not: %d\n%s" % (code, out))

    allow.write_text(OPEN % "a place only root can change: the program folder" +
                     REMOVE_ALL % "the job's own folder, mode 0700")
    code, out = run(root, allow)
    check(code == 0, "every call kept: the check failed:\n" + out)

    allow.write_text(OPEN % "TODO" + REMOVE_ALL % "the job's own folder, mode 0700")
    code, out = run(root, allow)
    check(code == 1 and "an entry without its reason" in out, "a TODO reason passed:\n" + out)

    allow.write_text(OPEN % "GAP: the user's folder by path, to go through a held folder" +
                     REMOVE_ALL % "the job's own folder, mode 0700")
    code, out = run(root, allow)
    check(code == 1 and "still reaches by path" in out, "a known gap passed:\n" + out)

    stale = "creation/writer.cpp | Gone | the call went | ::unlink(path.c_str())\n"
    allow.write_text(OPEN % "kept" + REMOVE_ALL % "kept" + stale)
    code, out = run(root, allow)
    check(code == 1 and "an entry that matches no call" in out, "an entry of no call passed:\n" + out)

    allow.write_text(OPEN % "a place only root can change: the program folder")
    code, out = run(root, allow, "--update")
    text = allow.read_text()
    check(code == 0 and OPEN % "a place only root can change: the program folder" in text and
          REMOVE_ALL % "TODO" in text, "--update did not keep the reason and add the TODO:\n" + text + out)
    code, out = run(root, allow)
    check(code == 1 and "an entry without its reason" in out, "the updated list passed with its TODO:\n" + out)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
