#!/usr/bin/env python3
"""Whole-program test of the downloads under Xvfb: the shipped catalogue's
download links rewritten to the loopback test server, three items queued from
the Antivirus tab's popup ("Download"), START on the Download page, the rows
moving into the slots, the images recorded in CFG/iso_loaded.xml and equal to
the served files; then a new run closed mid-download leaves no wget. With the
server's rate limit: PAUSE then START resumes each image where it stopped
(the request log shows "Range: bytes=N-" with N the size of its .temp); a
slot's stop button ends that slot's wget only; CLEAR mid-run ends every wget
and empties the queue. Same harness as tests/e2e/run_e2e.py.

Usage: download_e2e.py --program-dir DIR --cipher-tool EXE --source-dir DIR [--shots DIR]
"""
import argparse
import filecmp
import glob
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from run_e2e import Failure, Program, run_case, TITLE, answer_exit, check, keys, wait_window, xdo  # noqa: E402

CIPHER = None
SOURCE = None
# Places in the main window (relative to its top left corner, 1024x768 screen).
ROW0_NAME = (300, 169)
ROW_HEIGHT = 26
DOWNLOAD_PAGE = (33, 421)
# On the Download page.
START_PAUSE = (675, 115)
CLEAR = (613, 115)
STOP_ROW0 = (680, 391)
STOP_ROW_HEIGHT = 30


def click(point, button="1"):
    geo = (114, 64)
    m = re.search(r"Position: (\d+),(\d+)", xdo("getwindowgeometry", wait_window("^" + re.escape(TITLE) + "$")))
    if m:
        geo = (int(m.group(1)), int(m.group(2)))
    xdo("mousemove", str(geo[0] + point[0]), str(geo[1] + point[1]))
    time.sleep(0.2)
    xdo("click", button)
    time.sleep(0.4)


def plain(p, rel):
    path = p.path(rel)
    if not os.path.exists(path):
        return ""
    r = subprocess.run([CIPHER, "decipher-file", "data", path], capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else ""


def wait_for(what, cond, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return
        time.sleep(0.2)
    raise Failure("timed out waiting for " + what)


def wget_count(folder):
    n = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if (cmd.startswith("wget ") or "/wget " in cmd) and folder in cmd:
            n += 1
    return n


class DownloadProgram(Program):
    """A program folder whose Antivirus items download from a loopback server."""

    def __init__(self, source, shots):
        super().__init__(source, shots)
        self.www = os.path.join(self.tmp, "www")
        os.makedirs(self.www)
        self.server = None
        self.files = []

    def serve(self, rate):
        self.server = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "tests/support/http_fixture.py"), "--root", self.www,
             "--rate", str(rate), "--log", os.path.join(self.tmp, "requests.jsonl")],
            stdout=subprocess.PIPE, text=True)
        line = self.server.stdout.readline()
        check(line.startswith("PORT "), "the HTTP server did not start: " + line)
        base = "http://127.0.0.1:" + line.split()[1]
        # Every download link of the Antivirus catalogue points at the server.
        xml = plain(self, "CFG/ZAM_AVR.xml")
        check("LinkDownload" in xml, "the shipped Antivirus catalogue has no links")
        self.files = re.findall(r'LinkDownload">http://downloads\.velno\.example/([^<]+)<', xml)
        xml = xml.replace("http://downloads.velno.example/", base + "/")
        # One element a line, as the shipped files are written (the reader
        # finds its key on the declaration's own line).
        xml = xml.replace("><", ">\n<")
        src = os.path.join(self.tmp, "avr.xml")
        with open(src, "w") as f:
            f.write(xml)
        subprocess.run([CIPHER, "encipher-file", "data", src, self.path("CFG/ZAM_AVR.xml")], check=True)
        for i, name in enumerate(self.files):
            tree = os.path.join(self.tmp, "tree")
            os.makedirs(os.path.join(tree, "boot"), exist_ok=True)
            with open(os.path.join(tree, "boot", "data.bin"), "wb") as f:
                f.write(os.urandom(1500000 + i))
            subprocess.run(["genisoimage", "-quiet", "-o", os.path.join(self.www, name), "-J", "-R", tree], check=True)
        with open(self.path("CFG/VELNO.ini"), "w") as f:
            f.write("[Settings]\nUEFI=GRUB2\n[Download]\nwait_new=0\nmsgBox=0\nrepo=1\nnumDL=2\n")

    def close(self):
        if self.server:
            self.server.terminate()
            self.server.wait()
        super().close()


def queued(p):
    return re.findall(r'ID="([^"]+)"', plain(p, "CFG/d_list.xml"))


def queue_rows(p, count):
    """Right click on each of the first rows, then "Download"."""
    for i in range(count):
        click((ROW0_NAME[0], ROW0_NAME[1] + i * ROW_HEIGHT), "3")
        xdo("key", "Down")
        time.sleep(0.2)
        xdo("key", "Return")
        if i == 0:
            # The first queued item reminds the user to press START.
            end = time.time() + 30
            while time.time() < end and not any("Remember" in t for _, t in p.boxes()):
                time.sleep(0.2)
            check(any("Remember" in t for _, t in p.boxes()), "no reminder: %r" % p.boxes())
            # The box itself gets the key: a key sent before it is shown would
            # reach the main window's focused filter instead.
            keys(wait_window("^VELNO$"), "Return")
            time.sleep(0.5)
        wait_for("row %d in the queue file" % i, lambda: len(queued(p)) == i + 1, 30)


def temps(p):
    """The .temp files in the image folder: {image name: size}."""
    out = {}
    folder = p.path("ISO")
    for path in glob.glob(os.path.join(folder, "*.temp")):
        try:
            out[os.path.basename(path)[:-5]] = os.path.getsize(path)
        except OSError:
            pass  # renamed meanwhile: that download has ended
    return out


def logs(p):
    """Every daily log of the run (a run may cross midnight)."""
    text = ""
    for path in sorted(glob.glob(p.path("log/log_*.log"))):
        with open(path, errors="replace") as f:
            text += f.read()
    return text


def ranges(p, name):
    """The Range headers of the server's requests for an image."""
    out = []
    try:
        with open(os.path.join(p.tmp, "requests.jsonl")) as f:
            for line in f:
                try:
                    r = json.loads(line)
                except ValueError:
                    continue  # a line being written
                if r.get("path") == "/" + name:
                    out += [v for k, v in r.get("headers", []) if k.lower() == "range"]
    except FileNotFoundError:
        pass
    return out


def click_until(point, what, cond):
    """Clicks until cond holds: a click before the button is enabled does nothing."""
    for _ in range(10):
        click(point)
        try:
            wait_for(what, cond, 3)
            return
        except Failure:
            pass
    raise Failure("no " + what)


def start_queued(p, count):
    p.start()
    wait_window("^" + re.escape(TITLE) + "$")
    time.sleep(2)
    queue_rows(p, count)
    click(DOWNLOAD_PAGE)
    click_until(START_PAUSE, "START", lambda: "Click start download" in logs(p))


def case_downloads_queue_run(p):
    p.serve(400000)
    p.start()
    wait_window("^" + re.escape(TITLE) + "$")
    time.sleep(2)
    queue_rows(p, 3)
    click(DOWNLOAD_PAGE)
    p.shot("downloads-queued")
    # START through the Downloader's tool-bar button (the second image at the top left).
    click((54, 46))
    wait_for("a download", lambda: wget_count(p.path("ISO")) >= 1, 30)
    time.sleep(1.5)
    p.shot("downloads-running")
    check(wget_count(p.path("ISO")) <= 2, "more wget than slots")
    wait_for("every image", lambda: all(n in plain(p, "CFG/iso_loaded.xml") for n in p.files[:3]), 120)
    for name in p.files[:3]:
        check(filecmp.cmp(os.path.join(p.www, name), p.path("ISO/" + name), shallow=False), name + " differs")
    wait_for("an empty queue file", lambda: queued(p) == [], 20)
    p.shot("downloads-done")
    answer_exit(p, True)
    p.wait_exit(30)


def case_downloads_close_mid_run(p):
    p.serve(100000)
    p.start()
    wait_window("^" + re.escape(TITLE) + "$")
    time.sleep(2)
    queue_rows(p, 2)
    click(DOWNLOAD_PAGE)
    click((54, 46))
    wait_for("a download", lambda: wget_count(p.path("ISO")) >= 1, 30)
    answer_exit(p, True)
    p.wait_exit(40)
    check(wget_count(p.path("ISO")) == 0, "a wget outlived the program")
    check(queued(p) != [], "the queue file lost its entries")


def case_downloads_pause_resume(p):
    p.serve(100000)
    start_queued(p, 2)
    # Both slots past their first row refresh, which enables PAUSE.
    wait_for("two downloads under way",
             lambda: len(temps(p)) == 2 and min(temps(p).values()) >= 200000, 60)
    click_until(START_PAUSE, "PAUSE", lambda: "Click stop download" in logs(p))
    wait_for("the end of every wget", lambda: wget_count(p.path("ISO")) == 0, 30)
    p.shot("downloads-paused")
    paused = temps(p)
    check(len(paused) == 2, "PAUSE did not keep both .temp files: %r" % paused)
    check(len(queued(p)) == 2, "PAUSE lost queue entries: %r" % queued(p))
    check(not any(n in plain(p, "CFG/iso_loaded.xml") for n in paused), "a paused image was recorded")
    time.sleep(1)
    check(temps(p) == paused, "a .temp grew after PAUSE")
    click_until(START_PAUSE, "START again", lambda: logs(p).count("Click start download") == 2)
    wait_for("every image", lambda: all(n in plain(p, "CFG/iso_loaded.xml") for n in paused), 120)
    for name, size in paused.items():
        check(filecmp.cmp(os.path.join(p.www, name), p.path("ISO/" + name), shallow=False), name + " differs")
        check("bytes=%d-" % size in ranges(p, name), "%s not resumed at %d: %r" % (name, size, ranges(p, name)))
    check(temps(p) == {}, "a .temp stayed: %r" % temps(p))
    wait_for("an empty queue file", lambda: queued(p) == [], 20)
    answer_exit(p, True)
    p.wait_exit(30)


def case_downloads_stop_and_clear(p):
    p.serve(60000)
    start_queued(p, 3)
    # Both slots past their first row refresh, which enables their stop buttons.
    wait_for("two downloads under way", lambda: wget_count(p.path("ISO")) == 2 and len(temps(p)) == 2
             and min(temps(p).values()) >= 150000, 60)
    # The second slot's stop button: that slot's wget ends, its item stays queued.
    click_until((STOP_ROW0[0], STOP_ROW0[1] + STOP_ROW_HEIGHT), "the stop of slot 2",
                lambda: "Close download 1" in logs(p))
    check("Found active download of" in logs(p), "slot 2 had no download to stop")
    wait_for("one wget left", lambda: wget_count(p.path("ISO")) == 1, 30)
    p.shot("downloads-slot-stopped")
    check(len(queued(p)) == 3, "the stopped item left the queue file: %r" % queued(p))
    started = temps(p)
    click_until(CLEAR, "CLEAR", lambda: "Close all downloads" in logs(p))
    wait_for("the end of every wget", lambda: wget_count(p.path("ISO")) == 0, 30)
    p.shot("downloads-cleared")
    check(not os.path.exists(p.path("CFG/d_list.xml")), "CLEAR left the queue file")
    check(not any(n in plain(p, "CFG/iso_loaded.xml") for n in started), "a cleared image was recorded")
    check(set(started) <= set(temps(p)), "CLEAR removed a partial download: %r" % temps(p))
    time.sleep(1)
    check(wget_count(p.path("ISO")) == 0, "a download started after CLEAR")
    answer_exit(p, True)
    p.wait_exit(30)
    check(not os.path.exists(p.path("CFG/d_list.xml")), "the queue file came back at exit")


def main():
    global CIPHER, SOURCE
    ap = argparse.ArgumentParser()
    ap.add_argument("--program-dir", required=True)
    ap.add_argument("--case", required=True)
    ap.add_argument("--cipher-tool", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--shots", default="")
    a = ap.parse_args()
    CIPHER, SOURCE = a.cipher_tool, a.source_dir

    def on_failure(p):
        p.shot("failed-" + a.case)
        print("end of the program's log:\n" + "\n".join(logs(p).splitlines()[-40:]))

    return run_case(a.program_dir, a.shots, a.case, globals()["case_" + a.case], make_program=DownloadProgram,
                    on_failure=on_failure)


if __name__ == "__main__":
    sys.exit(main())
