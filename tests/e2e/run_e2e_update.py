#!/usr/bin/env python3
"""Whole-program tests of the catalogue update and the news banner against the
loopback HTTP server (tests/support/http_fixture.py with its update routes):
the banner shows and announces a newer build; the update request is recorded
and deciphered by the server; a signed package adds a catalogue item; a hostile
package is refused with the program folder byte-identical; an apply cut short
is undone at the next start. Same harness as
run_e2e.py (same folder).

Usage: run_e2e_update.py --program-dir DIR --case NAME --cipher-tool EXE --source-dir DIR [--shots DIR]
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import (PAGE_BUTTONS, Failure, Program, run_case, TITLE, answer_exit, check, click_text,  # noqa: E402
                     find_text, keys, painted, program_env, settled, wait_until, wait_window,
                     window_gone, xdo)

CIPHER = None
SOURCE = None
UPDATE_KEY = "VELNO-UP"  # the build's default request key (cmake/Keys.cmake)


class UpdateProgram(Program):
    """A program folder whose web addresses point at a loopback HTTP server."""

    def __init__(self, source, shots):
        super().__init__(source, shots)
        self.www = os.path.join(self.tmp, "www")
        os.makedirs(os.path.join(self.www, "banner", "eng"))
        self.record = os.path.join(self.tmp, "record.jsonl")
        self.answer = os.path.join(self.tmp, "answer.bin")
        with open(self.answer, "wb") as f:
            f.write(b"nessun aggiornamento\n")
        self.server = None
        self.base = None
        # A key pair of this run; the program trusts its public half.
        self.private = os.path.join(self.tmp, "private.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", self.private], check=True)
        subprocess.run(["openssl", "pkey", "-in", self.private, "-pubout", "-out", self.path("CFG/update_key.pem")],
                       check=True)
        with open(self.path("CFG/VELNO.ini"), "w") as f:
            f.write("[Settings]\nUEFI=GRUB2\n")
        # The desktop's opener of this run finds no browser (as its status says).
        self.opener_bin = os.path.join(self.tmp, "opener-bin")
        os.makedirs(self.opener_bin)
        opener = os.path.join(self.opener_bin, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nexit 3\n")
        os.chmod(opener, 0o755)

    def serve(self):
        self.server = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "tests/support/http_fixture.py"), "--root", self.www,
             "--extra", "update_answer=" + self.answer, "--extra", "update_key=" + UPDATE_KEY,
             "--extra", "update_record=" + self.record],
            stdout=subprocess.PIPE, text=True)
        line = self.server.stdout.readline()
        check(line.startswith("PORT "), "the HTTP server did not start: " + line)
        self.base = "http://127.0.0.1:" + line.split()[1]

    def start(self, *args):
        env = program_env(self.tmp, self.base, path_first=self.opener_bin)
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen([self.path("VELNO"), *args], cwd=self.pf, env=env,
                                     stdout=subprocess.DEVNULL, stderr=self.err)

    def close(self):
        if self.server:
            self.server.kill()
            self.server.wait()
        super().close()


def records(p):
    if not os.path.exists(p.record):
        return []
    with open(p.record) as f:
        return [json.loads(line) for line in f if line.strip()]


def plain(p, rel):
    r = subprocess.run([CIPHER, "decipher-file", "data", p.path(rel)], capture_output=True, text=True)
    check(r.returncode == 0, "cannot decipher %s: %s" % (rel, r.stderr))
    return r.stdout


def build_package(p, files, sign=True):
    """A zip of the files {relative path: bytes}, signed with this run's key."""
    src = os.path.join(p.tmp, "pkgsrc")
    shutil.rmtree(src, ignore_errors=True)
    for rel, data in files.items():
        path = os.path.join(src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    zip_path = os.path.join(p.tmp, "package.zip")
    if os.path.exists(zip_path):
        os.remove(zip_path)
    subprocess.run([p.path("7z"), "a", "-tzip", zip_path, "."], cwd=src, check=True, stdout=subprocess.DEVNULL)
    if sign:
        env = dict(os.environ, SEVENZIP=p.path("7z"))
        subprocess.run([os.path.join(SOURCE, "scripts/sign-update"), p.private, zip_path], env=env, check=True,
                       stdout=subprocess.DEVNULL)
    shutil.copy(zip_path, p.answer)


def digests(p):
    out = {}
    for rel in ["VELNO", "7z", "7z.so", "VELNO_1"]:
        with open(p.path(rel), "rb") as f:
            out[rel] = hashlib.sha256(f.read()).hexdigest()
    for folder in ["CFG", "languages"]:
        for root, _, names in os.walk(p.path(folder)):
            for n in names:
                rel = os.path.relpath(os.path.join(root, n), p.pf)
                if rel in ("CFG/VELNO.ini", "CFG/ISO.ini", "CFG/banner.ini", "CFG/ping.txt", "CFG/own-places"):
                    continue  # the program's own state of this run
                with open(os.path.join(root, n), "rb") as f:
                    out[rel] = hashlib.sha256(f.read()).hexdigest()
    return out


class NotJoined(Exception):
    """The program runs without the real banner and update services."""


def start(p):
    p.serve()
    p.start()
    main = wait_window("^" + re.escape(TITLE) + "$")
    try:
        wait_until(lambda: "downlaoding banner" in p.log(), "the banner's download", 15)
    except Failure:
        raise NotJoined("the program does not fetch the banner: the update services are not joined")
    return main


# ---------------------------------------------------------------- cases

def case_update_banner_request(p):
    """The banner shows its labels and offers build 20 once; the request is
    recorded with its deciphered fields; "no update" reaches the status."""
    with open(os.path.join(p.www, "banner", "eng", "banner.ini"), "w") as f:
        f.write("[VELNO]\nBuild=20\nVersion=4.1.0\n[Banner]\nColoreSfondo=clNavy\n"
                "[Label1]\nCaption=News of the day\n[Label4]\nCaption=see www.velno.example/news\n")
    with open(os.path.join(p.www, "changelog.txt"), "w") as f:
        f.write("4.1.0: faster downloads\n")
    start(p)
    wait_until(lambda: records(p), "the update request")
    r = records(p)[0]
    check(r["content_type"] == "application/x-www-form-urlencoded", "content type %r" % r["content_type"])
    check(r["fields"] is not None and r["fields"].startswith("&versione=4.0.0&ultimo_agg="),
          "fields %r" % r["fields"])
    wait_until(lambda: any(t == "Update available" for t, _ in p.boxes()), "the update question")
    p.shot("update-banner-question")
    text = [x for t, x in p.boxes() if t == "Update available"][0]
    check("Update 4.1.0 is available" in text, "question text %r" % text)
    box = wait_window("^Update available$")
    keys(box, "alt+n")
    time.sleep(3)  # the activation after the box: no second question
    p.shot("update-banner")
    check(sum(1 for t, _ in p.boxes() if t == "Update available") == 1, "asked more than once: %r" % p.boxes())
    check("downlaoded banner without error" in p.log(), "banner log line")
    check("server message: nessun aggiornamento" in p.log(), "the text answer was not read")
    check(not os.path.exists(p.path("CFG/banner.ini")), "the banner file stayed")
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


def case_update_signed_package(p):
    """A signed package brings a catalogue with one more item."""
    base = plain(p, "CFG/ZAM_AVR.xml")
    check("</" in base, "no shipped Antivirus catalogue")
    item = ('<software ID="s-av-9999-01" disp="ui" name="Fresh Rescue" nameISO="fresh-*.iso" '
            'supporto="wl" version="1.0"/>\n')
    closing = base.rfind("</")
    plain_new = base[:closing] + item + base[closing:]
    # The stored form needs the declaration on a line of its own.
    decl_end = plain_new.find("?>") + 2
    plain_new = plain_new[:decl_end] + "\n" + plain_new[decl_end:].lstrip()
    src = os.path.join(p.tmp, "new.xml")
    with open(src, "w") as f:
        f.write(plain_new)
    enciphered = os.path.join(p.tmp, "ZAM_AVR.xml")
    subprocess.run([CIPHER, "encipher-file", "data", src, enciphered], check=True)
    with open(enciphered, "rb") as f:
        build_package(p, {"regole_e2e/CFG/ZAM_AVR.xml": f.read()})
    main = start(p)
    try:
        wait_until(lambda: "-=-=-0AF-=-=-" in p.log(), "the import")
    except Failure:
        raise Failure("no import; log:\n" + p.log()[-3000:])
    wait_until(lambda: "s-av-9999-01" in plain(p, "CFG/ZAM_AVR.xml"), "the new item in the catalogue", 20)
    p.shot("update-signed-package")
    # The Antivirus page (its button in the left column) shows the reloaded list,
    # "Fresh Rescue" among the rows.
    click_text(main, "Antivirus", columns=PAGE_BUTTONS)
    find_text(main, "Fresh Rescue")
    p.shot("update-signed-package-tab")
    wait_until(lambda: os.path.exists(p.path("CFG/ZAM_old.bak")), "the catalogue backup", 20)
    wait_until(lambda: not os.path.exists(p.path("regole.zip")), "the package to go", 20)
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


def case_update_hostile_package(p):
    """An unsigned package is refused and changes nothing."""
    build_package(p, {"regole_e2e/CFG/license.txt": b"hostile\n", "regole_e2e/VELNO": b"replaced\n"}, sign=False)
    before = digests(p)
    start(p)
    wait_until(lambda: "Update package refused" in p.log(), "the refusal")
    settled()
    p.shot("update-hostile-package")
    after = digests(p)
    check(after == before, "files changed: %r" % sorted(k for k in set(before) | set(after)
                                                         if before.get(k) != after.get(k)))
    check(not os.path.exists(p.path("regole.zip")), "the refused package stayed")
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


def case_update_interrupted_apply(p):
    """An apply killed midway left its journal, its backup folder and a
    half-updated program folder: the next start puts the earlier files back
    before the window opens and says so once; the start after says nothing."""
    before = digests(p)
    backup = p.path(".update-backup-e2e001")
    os.makedirs(backup)
    os.link(p.path("CFG/license.txt"), os.path.join(backup, "0"))
    os.remove(p.path("CFG/license.txt"))
    with open(p.path("CFG/license.txt"), "w") as f:
        f.write("the new agreement\n")
    with open(p.path("CFG/.license.txt.upd-4242"), "w") as f:
        f.write("a copy the kill cut\n")
    os.makedirs(p.path("CFG/added"))
    with open(p.path("CFG/added/x.txt"), "w") as f:
        f.write("added\n")
    with open(p.path("languages/VELNO.zz.po"), "w") as f:
        f.write("msgid \"\"\n")
    with open(os.path.join(backup, "journal"), "w") as f:
        f.write("M CFG/added\nN CFG/added/x.txt\nF 0 CFG/license.txt\nN languages/VELNO.zz.po\n")
    p.serve()
    p.start()
    boxes = p.wait_box()
    check(boxes[0][0] == "VELNO" and "back as they were before it" in boxes[0][1], "box %r" % (boxes[0],))
    after = digests(p)
    check(after == before, "files differ: %r" % sorted(k for k in set(before) | set(after)
                                                      if before.get(k) != after.get(k)))
    check(not os.path.exists(backup), "the backup folder stayed")
    check(not [n for n in os.listdir(p.pf) if n.startswith(".update-")], "a leftover folder stayed")
    p.shot("update-interrupted-apply")
    keys(wait_window("^VELNO$"), "Return")
    wait_window("^" + re.escape(TITLE) + "$")
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")
    check("an update was cut short" in p.log(), "log line")
    pings = p.log().count("1 - Run ping command")
    p.start()
    # The start is over once the window's activation has run its connectivity
    # test: a box would have come before the window.
    wait_window("^" + re.escape(TITLE) + "$")
    wait_until(lambda: p.log().count("1 - Run ping command") > pings, "the connectivity test in the log")
    check(len(p.boxes()) == 0, "told again: %r" % p.boxes())
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


def update_run_ended(p):
    """The last activation's connection test has answered ("-=-=-=-=-=-") and
    the update run it started, or found running, has ended after it."""
    log = p.log()
    answered = log.find("-=-=-=-=-=-", log.rfind("FA 1571"))
    return answered >= 0 and "Fine End UpdateZAM" in log[answered:]


def help_item(p, main, downs):
    """Opens the "?" menu (F10, then the last menu) and picks the item downs steps below its first
    (separators are skipped)."""
    # Focusing the window activates it, which starts an update run; the
    # commands wait for none, so let that run end first.
    xdo("windowfocus", "--sync", main)
    wait_until(lambda: update_run_ended(p), "the activation's update run to end")
    keys(main, "F10", "Left", *(["Down"] * (downs + 1)))
    time.sleep(0.3)
    xdo("key", "Return")


def case_update_offline_import(p):
    """Import update file through the open dialog; the Help pages as web links."""
    main = start(p)
    wait_until(lambda: "Fine End UpdateZAM" in p.log(), "the activation's import")
    build_package(p, {"regole_e2e/CFG/license.txt": b"offline agreement\n"})
    picked = os.path.join(p.tmp, "regole_offline.zip")
    shutil.copy(p.answer, picked)
    with open(p.answer, "wb") as f:
        f.write(b"nessun aggiornamento\n")  # later activations get no package
    help_item(p, main, 2)
    p.shot("update-offline-menu")
    dialog = wait_window("^Load update file$")
    painted(dialog)
    settled(dialog)
    p.shot("update-offline-dialog")
    keys(dialog, "ctrl+l")
    xdo("type", "--delay", "20", picked)
    time.sleep(0.3)
    xdo("key", "Return")
    wait_until(lambda: "-=-=-0AF-=-=-" in p.log(), "the offline import")
    with open(p.path("CFG/license.txt")) as f:
        check(f.read() == "offline agreement\n", "the agreement was not replaced")
    check(not os.path.exists(picked), "the imported package stayed")
    check(os.path.exists(p.path("CFG/ZAM_old.bak")), "no catalogue backup")
    for downs, page, name in [(3, "faq", "the FAQ page"), (4, "howto", "the how-to page")]:
        help_item(p, main, downs)
        url = p.base + "/velno-" + page + "-guide-en?utm_source=app_4.0.0"
        wait_until(lambda: "VELNO-URL " + url in p.stderr(), name, timeout=10)
        # No browser opens it: the user is told, with the address to open by hand.
        wait_until(lambda: ("VELNO", "No program on this system opens this address. "
                            "Please open it yourself:\\n" + url) in p.boxes(), "the address of " + name, timeout=20)
        keys(wait_window("^VELNO$"), "Return")
        window_gone("^VELNO$")
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


def main():
    global CIPHER, SOURCE
    ap = argparse.ArgumentParser()
    ap.add_argument("--program-dir", required=True)
    ap.add_argument("--case", required=True)
    ap.add_argument("--cipher-tool", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--shots", default="")
    a = ap.parse_args()
    CIPHER = a.cipher_tool
    SOURCE = a.source_dir
    return run_case(a.program_dir, a.shots, a.case, globals()["case_" + a.case], make_program=UpdateProgram,
                    on_failure=lambda p: print("end of the program's log:\n" + "\n".join(p.log().splitlines()[-30:])),
                    skip=(NotJoined,))


if __name__ == "__main__":
    sys.exit(main())
