#!/usr/bin/env python3
"""Whole-program test of the downloads under Xvfb: the shipped catalogue's
download links rewritten to the loopback test server, three items queued from
the Antivirus tab's popup ("Download"), START on the Download page, the rows
moving into the slots, the images recorded in CFG/iso_loaded.xml and equal to
the served files; then a new run closed mid-download leaves no wget. With the
server's rate limit: PAUSE then START resumes each image where it stopped
(the request log shows "Range: bytes=N-" with N the size of its .temp); a
slot's stop button ends that slot's wget only; CLEAR mid-run ends every wget
and empties the queue. Same harness as tests/e2e/run_e2e.py; the widgets are
found by the texts they show (the screen read with tesseract), and every wait is
for the thing itself (a file, a log line, a window, a text on the screen).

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
OCR_DIR = None


# How the screen is read: each way (scale, extra image operators, tesseract's
# page mode) reads some texts the others miss (buttons' captions between their
# borders, light text in a selected row), so a text is looked for in each.
READINGS = [(2, [], "11"), (3, ["-threshold", "60%"], "3"), (3, ["-threshold", "60%"], "11"),
            (3, ["-threshold", "60%"], "12"), (2, ["-negate"], "11")]
# The reading that found each phrase last: it is tried first the next time.
READ_BEFORE = {}


def normal(word):
    return re.sub(r"[^a-z0-9%.]", "", word.lower())


# A line of buttons reads best alone: a strip of the screen read as one line.
STRIP_READINGS = [(3, [], "7"), (3, ["-threshold", "60%"], "7"), (3, [], "6")]


def screen_words(shot, reading, strip=None):
    """The words of a screenshot (or of the strip (top, height) of it) as one
    reading finds them: [(word, x, y, line)], word in lower case without marks,
    x and y its centre in screen pixels, line a key shared by the words of one
    line."""
    scale, ops, psm = reading
    big = os.path.join(OCR_DIR, "screen-read.png")
    crop = ["-crop", "%dx%d+0+%d" % (4096, strip[1], strip[0]), "+repage"] if strip else []
    subprocess.run(["convert", shot] + crop + ["-colorspace", "Gray", "-resize", "%d%%" % (scale * 100)] + ops
                   + [big], check=True)
    r = subprocess.run(["tesseract", big, "stdout", "--psm", psm, "tsv"], capture_output=True, text=True,
                       env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    words = []
    for row in r.stdout.splitlines()[1:]:
        f = row.split("\t")
        if len(f) < 12 or not normal(f[11]):
            continue
        left, top, width, height = (int(v) for v in f[6:10])
        words.append((normal(f[11]), (left + width / 2) / scale,
                      (top + height / 2) / scale + (strip[0] if strip else 0), tuple(f[1:5])))
    return words


def wait_text(phrase, timeout=30, where=lambda xy: True, line_y=None):
    """Waits until the screen shows phrase (the words of one line, in order, in any
    letter case) at a place where(xy) accepts; the places of its first word that
    the first reading to find it gives, top to bottom. line_y: the phrase is on
    the screen line at that height (a strip of the screen is read)."""
    want = [normal(w) for w in phrase.split()]
    shot = os.path.join(OCR_DIR, "screen.png")
    readings = STRIP_READINGS if line_y is not None else READINGS
    strip = (max(0, int(line_y) - 18), 36) if line_y is not None else None
    end = time.time() + timeout
    while True:
        subprocess.run(["import", "-window", "root", shot], check=True, stderr=subprocess.DEVNULL)
        first = READ_BEFORE.get((phrase, strip is None), 0)
        for reading in [readings[first]] + readings[:first] + readings[first + 1:]:
            found = []
            words = screen_words(shot, reading, strip)
            for i in range(len(words)):
                got = words[i:i + len(want)]
                if [w[0] for w in got] != want or len({w[3] for w in got}) != 1:
                    continue
                xy = (words[i][1], words[i][2])
                if where(xy):
                    found.append(xy)
            if found:
                READ_BEFORE[(phrase, strip is None)] = readings.index(reading)
                return sorted(found, key=lambda xy: (xy[1], xy[0]))
        if time.time() > end:
            raise Failure("the screen does not show %r" % phrase)
        time.sleep(0.2)


def click(point, button="1"):
    """A click at a place of the screen; then the pointer leaves the window, so
    that no hover look or tooltip hides what the screen shows next."""
    xdo("mousemove", "--sync", str(int(point[0])), str(int(point[1])))
    xdo("click", button)
    xdo("mousemove", "--sync", "0", "0")


def click_text(phrase, button="1", where=lambda xy: True):
    """Clicks the widget that shows phrase."""
    click(wait_text(phrase, where=where)[0], button)


def stays(what, cond, seconds):
    """Checks that cond holds all through the next seconds (a thing that must not
    happen: there is no event to wait for)."""
    end = time.time() + seconds
    while time.time() < end:
        check(cond(), what)
        time.sleep(0.1)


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


def _leads_into(path, folder):
    try:
        return os.readlink(path).startswith(folder.rstrip("/") + "/")
    except OSError:
        return False


def wget_count(folder):
    """The wget processes writing into folder: the program hands wget the
    .temp it opened by its name under /proc ("-O/proc/<pid>/fd/<n>"), so a
    wget counts when that name, or a file wget holds open itself, leads into
    folder (or its command line names folder)."""
    n = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        cmd = " ".join(args)
        if not (cmd.startswith("wget ") or "/wget " in cmd):
            continue
        targets = [a[2:] for a in args if a.startswith("-O/proc/")]
        try:
            own = ["/proc/%s/fd/%s" % (pid, fd) for fd in os.listdir("/proc/%s/fd" % pid)]
        except OSError:
            own = []
        if folder in cmd or any(_leads_into(t, folder) for t in targets + own):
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
        self.names = []  # the Antivirus items' names, as their rows show them
        global OCR_DIR
        OCR_DIR = self.tmp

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
        self.names = re.findall(r'<software [^>]*\bname="([^"]+)"', xml)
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


def main_window_ready(p):
    """The main window is shown and its activation (the connection test) has run."""
    wait_window("^" + re.escape(TITLE) + "$")
    wait_for("the window's activation", lambda: "FA 1571" in logs(p), 30)


def catalogue_rows(p, count):
    """The places of the first rows of the Antivirus tab, found by the items' names."""
    rows = []
    for name in p.names:
        try:
            rows.append(wait_text(name, timeout=10 if rows else 30, where=lambda xy: xy[0] < 450)[0])
        except Failure:
            pass  # an item the tab does not show
    rows.sort(key=lambda xy: xy[1])
    check(len(rows) >= count, "the Antivirus tab shows %d of %r" % (len(rows), p.names))
    return rows[:count]


def open_popup(row):
    """Right click on the row until its popup shows its "Download" entry; the
    places of that entry. The popup opens at the pointer: right of the clicked
    name (so never the page column's own "Download" button, left of every row),
    under the row or above it where the screen's foot has no room. The window's
    activation after the previous row's queueing (the connection test, the
    update check) can close a popup that has just opened: then it is opened
    again."""
    for attempt in range(4):
        click(row, "3")
        try:
            return wait_text("Download", timeout=30 if attempt < 3 else 90,
                             where=lambda xy: xy[0] > row[0] and row[1] - 160 <= xy[1] <= row[1] + 160)
        except Failure:
            xdo("key", "Escape")  # a popup that is open but was not read
    raise Failure("the popup of the row at %r does not show 'Download'" % (row,))


def queue_rows(p, count):
    """Right click on each of the first rows, then "Download" in its popup."""
    for i, row in enumerate(catalogue_rows(p, count)):
        click(min(open_popup(row), key=lambda xy: abs(xy[1] - row[1])))
        if i == 0:
            # The first queued item reminds the user to press START.
            wait_for("the reminder", lambda: any("Remember" in t for _, t in p.boxes()), 30)
            # The box itself gets the key: a key sent before it is shown would
            # reach the main window's focused filter instead.
            keys(wait_window("^VELNO$"), "Return")
            wait_for("the reminder closed", lambda: not xdo("search", "--onlyvisible", "--name", "^VELNO$"), 20)
        wait_for("row %d in the queue file" % i, lambda: len(queued(p)) == i + 1, 30)


def show_download_page():
    """The Download button of the page column, then the page's own texts. The
    button's caption is unreadable while it is lime (downloads wait): the button
    is the one between those captioned "Extra" and "Report"."""
    column = lambda xy: xy[0] < 250  # noqa: E731
    extra = wait_text("Extra", where=column)[0]
    report = wait_text("Report", where=lambda xy: column(xy) and xy[1] > extra[1])[0]
    click((report[0], (extra[1] + report[1]) / 2))
    wait_text("Simultaneous downloads")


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


def page_button(caption):
    """The place of the Download page's button that shows caption (on the line of
    the slot count's label)."""
    return wait_text(caption, line_y=wait_text("Simultaneous downloads")[0][1])[0]


def click_until(button, what, cond):
    """Clicks the button (the phrase it shows, or a function that finds it) until
    cond holds: a click before the button is enabled does nothing."""
    for _ in range(10):
        click(button() if callable(button) else wait_text(button)[0])
        try:
            wait_for(what, cond, 3)
            return
        except Failure:
            pass
    raise Failure("no " + what)


def start_queued(p, count):
    p.start()
    main_window_ready(p)
    queue_rows(p, count)
    show_download_page()
    click_until(lambda: page_button("START"), "START", lambda: "Click start download" in logs(p))


def case_downloads_queue_run(p):
    p.serve(400000)
    p.start()
    main_window_ready(p)
    queue_rows(p, 3)
    show_download_page()
    p.shot("downloads-queued")
    click_until(lambda: page_button("START"), "START", lambda: "Click start download" in logs(p))
    wait_for("a download", lambda: wget_count(p.path("ISO")) >= 1, 30)
    wait_for("both slots under way", lambda: len(temps(p)) == 2, 30)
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
    main_window_ready(p)
    queue_rows(p, 2)
    show_download_page()
    click_until(lambda: page_button("START"), "START", lambda: "Click start download" in logs(p))
    wait_for("a download", lambda: wget_count(p.path("ISO")) >= 1, 30)
    answer_exit(p, True)
    p.wait_exit(40)
    check(wget_count(p.path("ISO")) == 0, "a wget outlived the program")
    check(queued(p) != [], "the queue file lost its entries")


def case_downloads_pause_resume(p):
    # Slow enough that the downloads still run while the screen is read.
    p.serve(40000)
    start_queued(p, 2)
    # Both slots past their first row refresh, which enables PAUSE.
    wait_for("two downloads under way",
             lambda: len(temps(p)) == 2 and min(temps(p).values()) >= 200000, 60)
    click_until(lambda: page_button("PAUSE"), "PAUSE", lambda: "Click stop download" in logs(p))
    wait_for("the end of every wget", lambda: wget_count(p.path("ISO")) == 0, 30)
    p.shot("downloads-paused")
    paused = temps(p)
    check(len(paused) == 2, "PAUSE did not keep both .temp files: %r" % paused)
    check(len(queued(p)) == 2, "PAUSE lost queue entries: %r" % queued(p))
    check(not any(n in plain(p, "CFG/iso_loaded.xml") for n in paused), "a paused image was recorded")
    stays("no .temp grows after PAUSE", lambda: temps(p) == paused, 1)
    click_until(lambda: page_button("START"), "START again", lambda: logs(p).count("Click start download") == 2)
    wait_for("every image", lambda: all(n in plain(p, "CFG/iso_loaded.xml") for n in paused), 120)
    for name, size in paused.items():
        check(filecmp.cmp(os.path.join(p.www, name), p.path("ISO/" + name), shallow=False), name + " differs")
        # This server names no validator: the program asks again for the last
        # 4 KiB it holds and compares them before it goes on.
        at = max(size - 4096, 0)
        check("bytes=%d-" % at in ranges(p, name), "%s not resumed at %d: %r" % (name, at, ranges(p, name)))
    check(temps(p) == {}, "a .temp stayed: %r" % temps(p))
    wait_for("an empty queue file", lambda: queued(p) == [], 20)
    answer_exit(p, True)
    p.wait_exit(30)


def case_downloads_stop_and_clear(p):
    # Slow enough (each image about 150 s) that both slots still run when their
    # stop button and CLEAR are clicked, after the screen was read on a loaded
    # machine (a reading of the whole screen took up to a minute at load 37).
    p.serve(10000)
    start_queued(p, 3)
    # Each slot's wget has started ("Download from ... run" in the log); its stop
    # button is enabled at the first refresh of its row, once the .temp grows.
    wait_for("both slots' wget started", lambda: len(re.findall(r"Download from \S+ run", logs(p))) >= 2, 90)
    wait_for("two downloads under way", lambda: wget_count(p.path("ISO")) == 2 and len(temps(p)) == 2
             and min(temps(p).values()) >= 50000, 90)
    # The second slot's stop button: that slot's wget ends, its item stays queued.
    # Slot 2's row shows its item's name, and its stop button on the same line.
    m = re.search(r"Configure download 1 of (.+?) from ", logs(p))
    check(m, "no download in slot 2")
    slot2 = m.group(1)

    def premise(what):
        """Reads the screen for what; when it fails, says whether the case's own
        premise (slot 2 still downloading) had stopped holding meanwhile."""
        try:
            return what()
        except Failure as e:
            if "Close download 1" in logs(p) or re.search(re.escape(slot2) + r".* downloaded correctly", logs(p)):
                raise Failure("slot 2 ended before its stop button was read: %s" % e)
            raise
    heads = premise(lambda: wait_text("Progress", timeout=180)[0])
    name = premise(lambda: wait_text(slot2.split()[0], timeout=180,
                                     where=lambda xy: xy[0] < heads[0] and xy[1] > heads[1])[0])
    premise(lambda: click_until(lambda: wait_text("Stop", timeout=180, where=lambda xy: abs(xy[1] - name[1]) < 12)[0],
                                "the stop of slot 2", lambda: "Close download 1" in logs(p)))
    check("Found active download of" in logs(p), "slot 2 had no download to stop")
    wait_for("one wget left", lambda: wget_count(p.path("ISO")) == 1, 30)
    p.shot("downloads-slot-stopped")
    check(len(queued(p)) == 3, "the stopped item left the queue file: %r" % queued(p))
    started = temps(p)
    check(not any(n + " downloaded correctly" in logs(p) for n in started), "slot 1 ended before CLEAR")
    click_until(lambda: page_button("CLEAR"), "CLEAR", lambda: "Close all downloads" in logs(p))
    wait_for("the end of every wget", lambda: wget_count(p.path("ISO")) == 0, 30)
    p.shot("downloads-cleared")
    check(not os.path.exists(p.path("CFG/d_list.xml")), "CLEAR left the queue file")
    check(not any(n in plain(p, "CFG/iso_loaded.xml") for n in started), "a cleared image was recorded")
    check(set(started) <= set(temps(p)), "CLEAR removed a partial download: %r" % temps(p))
    stays("no download starts after CLEAR", lambda: wget_count(p.path("ISO")) == 0, 1)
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
