#!/usr/bin/env python3
"""The program started as root by an ordinary account from his own copy of
the program folder, as `sudo` (SUDO_UID) and `pkexec` (PKEXEC_UID) start it.

His home: a 0700 folder of the account `nobody` (uid 65534) inside a
root-owned 0755 folder, holding a copy of the built program folder that is
his in every entry. The program runs as root with the starter's variable;
Create ISO writes an image into his program folder's ISO folder. Then:
- the image is built (the log's end line, the image whole) with no box, and
  no tool was refused for passing through his home;
- every entry under his program folder is his (walked with lstat) while the
  program still runs after the job, and again after it has ended;
- the program started as him, without sudo, reaches its main window with no
  box ("Critical Error!" among them).

Usage: run_e2e_starter.py --program-dir DIR --case starter_sudo|starter_pkexec [--shots DIR]
"""
import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_e2e as h  # noqa: E402
import run_e2e_drives as d  # noqa: E402
from run_e2e import Failure, check, keys  # noqa: E402

HIM = 65534  # nobody: an account that exists on every machine, whose home the test makes
HIS_GROUP = 65534


class HisProgram(h.Program):
    """A copy of the program folder in his 0700 home, every entry his."""

    def __init__(self, source, shots):
        self.tmp = tempfile.mkdtemp(prefix="velno-e2e-")
        os.chmod(self.tmp, 0o755)  # root's, as /home is
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home, 0o700)
        self.pf = os.path.join(self.home, "VELNO")
        shutil.copytree(source, self.pf, symlinks=True)
        for name in h.CATALOGUES:
            path = os.path.join(self.pf, "CFG", name)
            if not os.path.exists(path):
                open(path, "w").close()
        with open(self.path("CFG/VELNO.ini"), "w") as f:  # past the first start's agreement
            f.write("[Settings]\nUEFI=GRUB2\n")
        self.give_home()
        self.shots = shots
        self.proc = None
        self.err_path = os.path.join(self.tmp, "stderr.txt")
        self.mounts = []

    def give_home(self):
        for top, dirs, files in os.walk(self.home):
            for n in dirs + files:
                os.lchown(os.path.join(top, n), HIM, HIS_GROUP)
        os.lchown(self.home, HIM, HIS_GROUP)

    def run(self, env_extra, as_him=False):
        env = h.program_env(self.home if as_him else self.tmp)
        for k in ["SUDO_UID", "SUDO_GID", "SUDO_USER", "PKEXEC_UID"]:
            env.pop(k, None)
        env.update(env_extra)
        prefix = ["setpriv", "--reuid=%d" % HIM, "--regid=%d" % HIS_GROUP, "--clear-groups", "--"] if as_him else []
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen([*prefix, self.path("VELNO")], cwd=self.pf, env=env,
                                     stdout=subprocess.DEVNULL, stderr=self.err)


def not_his(top):
    """Every entry under top (top too), looked at with lstat, that is not his: [(path, uid)]."""
    st = os.lstat(top)
    found = [] if st.st_uid == HIM else [(top + "/", st.st_uid)]
    for at, dirs, files in os.walk(top):
        for n in dirs + files:
            path = os.path.join(at, n)
            st = os.lstat(path)
            if st.st_uid != HIM:
                found.append((path + ("/" if stat.S_ISDIR(st.st_mode) else ""), st.st_uid))
    return found


def all_his(p, when):
    """Fails naming the entries that are not his: those whose folder is his first, then how many in all."""
    found = not_his(p.pf)
    folders = {path for path, _ in found if path.endswith("/")}
    first = [(path, uid) for path, uid in found if os.path.dirname(path.rstrip("/")) + "/" not in folders]
    check(found == [], "%d entries of his program folder are not his %s; below his folders:\n  %s" % (
        len(found), when, "\n  ".join("%s (uid %d)" % f for f in first)))


def iso_complete(iso):
    """The image is there whole: as long as the size its volume descriptor gives."""
    if not os.path.exists(iso):
        return False
    info = subprocess.run(["isoinfo", "-d", "-i", iso], capture_output=True, text=True).stdout
    m = re.search(r"^Volume size is: (\d+)$", info, re.M)
    return m is not None and os.path.getsize(iso) >= int(m.group(1)) * 2048


def create_iso(p, main, iso):
    """ISO > Create ISO into iso; the image built whole."""
    h.open_menu(main, "alt+i")
    keys(main, "Return")  # ISO > Create ISO
    d.save_as("^Save VELNO ISO$", iso)
    h.wait_until(lambda: any(t in p.log() for t in ["ISO %s built" % iso, "not created", "Error at extraction",
                                                       "genisoimage ended with"]),
                 "the end of Create ISO in the log", 300)
    check("ISO %s built" % iso in p.log(), "Create ISO did not build the image; the log:\n" + p.log())
    check(iso_complete(iso), "the image is not whole: " + iso)
    # The report says so too (File > Save report writes it into the program folder, as root: his too).
    saved = p.path("log/log_report.txt")
    if os.path.exists(saved):
        os.remove(saved)
    keys(main, "Escape")
    h.open_menu(main, "alt+f")
    keys(main, "Up", "Up", "Up", "Up", "Return")  # Save report
    h.file_complete(saved, "the saved report", 20)
    with open(saved, errors="replace") as f:
        report = f.read()
    check("ISO Built!" in report and iso in report and "Error building ISO" not in report,
          "the report of Create ISO:\n" + report)
    return iso


def started_by_him(p, variable):
    p.run({variable: str(HIM)} if variable == "PKEXEC_UID" else
          {"SUDO_UID": str(HIM), "SUDO_GID": str(HIS_GROUP), "SUDO_USER": "nobody"})
    main = h.wait_main(p, 60)
    check(p.boxes() == [], "boxes at the start as root: %r" % p.boxes())
    # The first job fills the boot files' cache; the second takes them from it (the same folder).
    cache = []
    for name in ["his image.iso", "his second image.iso"]:
        iso = create_iso(p, main, p.path("ISO/" + name))
        check(stat.S_IMODE(os.lstat(iso).st_mode) == 0o644, "the image's mode: %o" % os.lstat(iso).st_mode)
        cache.append(os.lstat(p.path("cache/boot-files")).st_ino)
    check(cache[0] == cache[1], "the second job did not use the boot files the first one kept")
    log = p.log()
    check(not re.search(r"refused to start .* for a root job", log), "a tool was refused:\n" + log)
    check("the kept copy" not in log, "the kept boot files were not used as they were:\n" + log)
    check(p.boxes() == [], "boxes during Create ISO: %r" % p.boxes())
    h.settled(main)
    p.shot("starter-%s-iso-built" % variable)
    all_his(p, "after Create ISO, the program still running")
    h.answer_exit(p, True)
    check(p.wait_exit(60) == 0, "exit status of the root run")
    all_his(p, "after the root run ended")

    # His next run, without sudo.
    p.run({}, as_him=True)
    h.wait_main(p, 60)
    check(p.proc.poll() is None, "his own run ended; stderr:\n" + p.stderr())
    check(p.boxes() == [], "boxes at his own start: %r" % p.boxes())
    p.shot("starter-%s-his-run" % variable)
    h.answer_exit(p, True)
    check(p.wait_exit(60) == 0, "exit status of his run")


def case_starter_sudo(p):
    started_by_him(p, "SUDO_UID")


def case_starter_pkexec(p):
    started_by_him(p, "PKEXEC_UID")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program-dir", required=True)
    ap.add_argument("--case", required=True)
    ap.add_argument("--shots", default="")
    a = ap.parse_args()
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        print("skipped: needs root and setpriv")
        return 77
    return h.run_case(a.program_dir, a.shots, a.case, globals()["case_" + a.case], make_program=HisProgram,
                      on_failure=lambda p: print("log:\n" + p.log()))


if __name__ == "__main__":
    sys.exit(main())
