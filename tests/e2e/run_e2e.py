#!/usr/bin/env python3
"""Whole-program tests: the real VELNO binary in a throw-away copy of the
program folder, on the X display that xvfb_session.py gives this script. Windows are
found and driven with xdotool; every message box the program shows is also
written to its standard error ("VELNO-BOX title=... text=..."), which the
tests read. Web addresses and the connectivity test point at the loopback.

Usage: run_e2e.py --program-dir DIR --case NAME [--shots DIR]
"""
import argparse
import datetime
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xvfb_session  # noqa: E402

HAND_OVER = ["CFG/banner.ini", "CheckContiguous.txt", "CFG/TestoNomeISO.txt", "CFG/uninstalled.ini",
             "CFG/VociMenu.ini", "CFG/ForceUpdate.txt", "CFG/ping.txt"]
KEPT = ["CFG/charger.xml", "CFG/d_list.xml", "regole.zip", "CFG/VELNO.ini"]
CATALOGUES = ["ZAM_AVR.xml", "ZAM_LNX.xml", "ZAM_UTI.xml", "ZAM_WIN.xml"]
TITLE = "VELNO 4.0.0"


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def program_env(home, web_root="http://127.0.0.1:9", path_first=None, base=None):
    """The environment every whole-program test starts the program with: web
    addresses and the connectivity test on the loopback, a home of its own, no
    locale from outside, and the program's box and dialog lines on its standard
    error (VELNO_TEST_EVENTS=1), which the tests read. path_first: a folder put
    before the others on PATH (the tests' stand-in programs)."""
    env = dict(os.environ if base is None else base)
    env["VELNO_WEB_ROOT"] = web_root
    env["VELNO_PING_HOST"] = "127.0.0.1"
    env["VELNO_TEST_EVENTS"] = "1"
    env["HOME"] = home
    if path_first:
        env["PATH"] = path_first + ":" + env.get("PATH", "/usr/bin:/bin")
    env.pop("LANG", None)
    env.pop("LC_ALL", None)
    return env


class Program:
    """A throw-away program folder and the program running in it."""

    def __init__(self, source, shots):
        self.tmp = tempfile.mkdtemp(prefix="velno-e2e-")
        self.pf = os.path.join(self.tmp, "VELNO")
        shutil.copytree(source, self.pf, symlinks=True)
        # The start-up needs the four catalogues to be readable; until the
        # shipped folder carries all of them, empty stand-ins take their place.
        for name in CATALOGUES:
            path = os.path.join(self.pf, "CFG", name)
            if not os.path.exists(path):
                open(path, "w").close()
        self.shots = shots
        self.proc = None
        self.err_path = os.path.join(self.tmp, "stderr.txt")
        self.mounts = []

    def path(self, rel):
        return os.path.join(self.pf, rel)

    def start(self, *args, lang=None, env_extra=None, user=None):
        """user: run as that unprivileged user (uid, gid); the program folder
        and the X display's key become theirs."""
        prefix = []
        env = dict(os.environ)
        if user:
            uid, gid = user
            for root, dirs, files in os.walk(self.tmp):
                for n in dirs + files:
                    os.lchown(os.path.join(root, n), uid, gid)
            os.chown(self.tmp, uid, gid)
            if env.get("XAUTHORITY"):
                key = os.path.join(self.tmp, "Xauthority")
                shutil.copyfile(env["XAUTHORITY"], key)
                os.chown(key, uid, gid)
                env["XAUTHORITY"] = key
            prefix = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", "--"]
        env = program_env(self.tmp, base=env)
        for k, v in (env_extra or {}).items():  # None in env_extra: not set
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        if lang:
            env["LANG"] = lang
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen([*prefix, self.path("VELNO"), *args], cwd=self.pf, env=env,
                                     stdout=subprocess.DEVNULL, stderr=self.err)

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def boxes(self):
        return re.findall(r"^VELNO-BOX title=(.*?) text=(.*)$", self.stderr(), re.M)

    def wait_box(self, timeout=20):
        try:
            wait_until(lambda: self.boxes() or self.proc.poll() is not None, "a message box", timeout, every=0.1)
        except Failure:
            pass
        if not self.boxes():
            raise Failure("no message box appeared; stderr:\n" + self.stderr())
        return self.boxes()

    def wait_exit(self, timeout=20):
        granted = allowed(timeout)
        try:
            return self.proc.wait(granted)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within %g s" % granted)

    def log(self, kind="log"):
        day = datetime.date.today().strftime("%Y-%m-%d")
        try:
            with open(self.path(f"log/{kind}_{day}.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def shot(self, name):
        if self.shots:
            os.makedirs(self.shots, exist_ok=True)
            subprocess.run(["import", "-window", "root", os.path.join(self.shots, name + ".png")],
                           check=False, stderr=subprocess.DEVNULL)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for m in reversed(self.mounts):
            subprocess.run(["umount", m], check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)


# The test's own limit: ctest ends a test at its TIMEOUT, which CMake also
# gives the script (VELNO_E2E_LIMIT, seconds). Every wait is cut to what is
# left of it less a margin for the clean-up, so that a slow machine ends the
# test by the wait's own message rather than by ctest's kill.
DEADLINE = None
LIMIT_S = None
MARGIN_S = 20
ALLOWED_S = [0.0]  # what the case's waits allowed in all, printed at its end
NESTED = [0]  # waits inside a wait's condition: their time is the outer wait's


def set_limit(limit_s):
    global DEADLINE, LIMIT_S
    LIMIT_S = limit_s
    DEADLINE = None if not limit_s else time.time() + max(limit_s * 0.9 - MARGIN_S, limit_s * 0.5)


def allowed(timeout):
    """The time a wait of `timeout` seconds may take: all of it, or what is
    left of the test's limit. Counted into the case's sum."""
    if not NESTED[0]:
        ALLOWED_S[0] += timeout
    if DEADLINE is None:
        return timeout
    return max(0.0, min(timeout, DEADLINE - time.time()))


def timed_out(timeout, granted, what):
    cut = " (cut short: the test's limit of %g s is near)" % LIMIT_S if granted < timeout else ""
    return Failure("timed out after %g s waiting for %s%s" % (granted, what, cut))


def xdo(*args):
    r = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    return r.stdout.strip()


def wait_window(pattern, timeout=20):
    ids = wait_until(lambda: xdo("search", "--onlyvisible", "--name", pattern).split(),
                     "a window named " + pattern, timeout, every=0.1)
    return ids[-1]


def wait_until(pred, what, timeout=30, every=0.2):
    """Waits until pred() gives a true value and returns it; fails naming `what`
    once `timeout` seconds (or what is left of the test's limit) have passed.
    The one wait on a condition (a file, a log line, a window, a screen text)
    that the whole-program tests share."""
    granted = allowed(timeout)
    end = time.time() + granted
    while True:
        NESTED[0] += 1
        try:
            value = pred()
        finally:
            NESTED[0] -= 1
        if value:
            return value
        if time.time() >= end:
            raise timed_out(timeout, granted, what)
        time.sleep(every)


def window_gone(pattern, timeout=10):
    """Waits until no visible window is named `pattern`."""
    wait_until(lambda: not xdo("search", "--onlyvisible", "--name", pattern).split(),
               "the window %s to close" % pattern, timeout, every=0.1)


def file_complete(path, what, timeout=20):
    """Waits until `path` exists and its size has held over two looks in a row
    (its writer has finished it)."""
    sizes = []

    def complete():
        sizes.append(os.path.getsize(path) if os.path.exists(path) else -1)
        return len(sizes) > 1 and sizes[-1] == sizes[-2] >= 0
    wait_until(complete, what, timeout)


def screen_sum(window="root"):
    """A digest of what the window (or the whole screen) shows now."""
    r = subprocess.run(["import", "-window", window, "-depth", "8", "rgb:-"], capture_output=True)
    return hashlib.md5(r.stdout).hexdigest() if r.returncode == 0 and r.stdout else None


def screen_changes(before, what, timeout=10, window="root"):
    """Waits until the screen no longer shows what it showed when screen_sum
    gave `before`: a menu or popup opened or closed."""
    wait_until(lambda: screen_sum(window) not in (None, before), what, timeout, every=0.1)


def settled(window="root", timeout=10):
    """Waits until the window shows the same on two looks in a row: drawn
    after a change, for a screenshot."""
    seen = []

    def same():
        seen.append(screen_sum(window))
        return len(seen) > 1 and seen[-1] is not None and seen[-1] == seen[-2]
    wait_until(same, "the window %s to settle" % window, timeout, every=0.15)


def painted(window, timeout=10):
    """Waits until the window is drawn (more than a few colours show in it),
    for a screenshot or a reading of it."""
    def colours():
        r = subprocess.run(["import", "-window", window, "-format", "%k", "info:"], capture_output=True, text=True)
        return r.returncode == 0 and r.stdout.strip().isdigit() and int(r.stdout.strip()) > 8
    wait_until(colours, "the window %s drawn" % window, timeout, every=0.1)


def wait_main(p, timeout=30):
    """The main window once its first activation has run (the connectivity
    test's line in the log): from then on it answers keys and clicks."""
    main = wait_window("^" + re.escape(TITLE) + "$", timeout)
    wait_until(lambda: "1 - Run ping command" in p.log(), "the connectivity test in the log", timeout)
    return main


def read_screen(window, columns=None):
    """The words the window shows, read from a picture of it (tesseract on a
    grey copy three times the size, and on its negative for light text on a
    dark ground): [(text, left, top, width, height)] in screen coordinates.
    columns: (from, to), the window's x coordinates to read between."""
    geo = xdo("getwindowgeometry", window)
    m = re.search(r"Position: (\d+),(\d+).*Geometry: (\d+)x(\d+)", geo, re.S)
    check(m is not None, "window geometry: " + geo)
    x, y, w, h = map(int, m.groups())
    if columns:
        x, w = x + columns[0], columns[1] - columns[0]
    work = tempfile.mkdtemp(prefix="velno-ocr-")
    words = []
    try:
        shot = os.path.join(work, "shot.png")
        subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                        "-colorspace", "gray", "-resize", "300%", shot], check=True, stderr=subprocess.DEVNULL)
        negative = os.path.join(work, "negative.png")
        subprocess.run(["convert", shot, "-negate", negative], check=True, stderr=subprocess.DEVNULL)
        for picture in [shot, negative]:
            # A narrow strip reads best as sparse text (page segmentation 11).
            tsv = subprocess.run(["tesseract", picture, "-", "--psm", "11" if columns else "3", "tsv"],
                                 capture_output=True, text=True, env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout
            for row in tsv.splitlines()[1:]:
                f = row.split("\t")
                if len(f) == 12 and f[11].strip():
                    left, top, width, height = (int(v) // 3 for v in f[6:10])
                    words.append((f[11].strip(), x + left, y + top, width, height))
            words.append(("", 0, 0, 0, 0))  # no phrase runs from one reading into the other
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return words


def find_texts(window, phrases, timeout=60, columns=None):
    """Where the window shows each of `phrases` (a phrase's words on one line,
    in order), once one reading of it shows them all: {phrase: (left, top,
    width, height)} on the screen. columns: (from, to), the window's x
    coordinates to look between."""
    def place(words, phrase):
        want = phrase.split()
        for i in range(len(words) - len(want) + 1):
            run = words[i:i + len(want)]
            if [w[0] for w in run] == want and max(w[2] for w in run) - min(w[2] for w in run) < 6:
                left, top = run[0][1], min(w[2] for w in run)
                right = max(w[1] + w[3] for w in run)
                bottom = max(w[2] + w[4] for w in run)
                return (left, top, right - left, bottom - top)
        return None

    seen = {}

    def look():
        words = read_screen(window, columns)
        seen.clear()
        seen.update({phrase: place(words, phrase) for phrase in phrases})
        return dict(seen) if all(seen.values()) else None
    try:
        return wait_until(look, "the window to show %r" % (phrases,), timeout, every=0.5)
    except Failure:
        raise Failure("the window does not show %r" % [ph for ph, at in seen.items() if not at])


def find_text(window, phrase, timeout=60, columns=None):
    """Where the window shows `phrase`: (left, top, width, height) on the screen."""
    return find_texts(window, [phrase], timeout, columns)[phrase]


def click_text(window, phrase, columns=None, button="1"):
    """Clicks the middle of what the window shows as `phrase`."""
    left, top, width, height = find_text(window, phrase, columns=columns)
    xdo("mousemove", str(left + width // 2), str(top + height // 2), "click", button)


def visible_windows():
    return set(xdo("search", "--onlyvisible", "--name", "").split())


def hint_at(point, timeout=10):
    """The hint (tooltip) that the widget at `point` shows once the pointer
    rests on it, read from the hint's own window; "" when none comes."""
    xdo("mousemove", "--sync", "0", "0")  # off every widget: a hint shown before goes
    before = wait_until(lambda: (lambda v: v if v == visible_windows() else None)(visible_windows()),
                        "the windows to settle", 10, every=0.2)
    xdo("mousemove", "--sync", str(point[0]), str(point[1]))
    try:
        tip = wait_until(lambda: [w for w in visible_windows() - before if xdo("getwindowname", w)],
                         "a hint at %r" % (point,), timeout, every=0.1)[0]
    except Failure:
        return ""
    try:
        painted(tip, 5)
    except Failure:
        pass
    return " ".join(w[0] for w in read_screen(tip) if w[0])


def click_hinted(point, hint):
    """Clicks the picture-only button at `point` once its hint shows it is the
    one wanted (`hint`); fails naming what was there instead. Such a button
    shows no text to be found by: its place comes from the window's layout,
    its hint tells whether the widget there is the one wanted."""
    shown = ""
    for _ in range(3):
        shown = hint_at(point)
        if hint in shown:
            xdo("click", "1")
            return
    raise Failure("the button at %r shows the hint %r, not %r" % (point, shown, hint))


def keys(window, *seq):
    """Gives the window the keyboard and types the keys, one step at a time."""
    xdo("windowfocus", "--sync", window)
    time.sleep(0.3)
    for k in seq:
        xdo("key", k)
        time.sleep(0.3)


def open_menu(window, *seq):
    """Types the keys that open a menu, then waits until the screen shows it."""
    before = screen_sum()
    keys(window, *seq)
    screen_changes(before, "the menu opened by %s" % "+".join(seq))
    settled()


def agree(p):
    w = wait_window("^License$", 60)
    p.shot("agreement")
    keys(w, "alt+u", "alt+o")


def answer_exit(p, yes, before_answer=None):
    """Exit from the File menu, then the answer to "Exit from VELNO?";
    before_answer runs while the question is shown."""
    main = wait_window("^" + re.escape(TITLE) + "$")
    keys(main, "alt+f", "Up", "Return")
    box = wait_window("^Exit$")
    if before_answer:
        before_answer()
    keys(box, "alt+y" if yes else "alt+n")


# ---------------------------------------------------------------- cases

def case_first_start_accept(p):
    p.start()
    agree(p)
    wait_window("^" + re.escape(TITLE) + "$")
    lines = ["Start VELNO in " + p.pf, "Load configuration", "Run!", "FA 1571", "1 - Run ping command"]
    # The connectivity test answers from the loopback once the window is active.
    wait_until(lambda: "1 - Run ping command" in p.log(), "the connectivity test in the log")
    p.shot("main-window")
    check(os.path.exists(p.path("CFG/VELNO.ini")), "the settings file was not created")
    check(oct(os.stat(p.path("CFG/VELNO.ini")).st_mode & 0o777) == "0o600", "settings file not owner-only")
    log = p.log()
    for line in lines:
        check(line in log, "missing log line: " + line)
    check(p.boxes() == [], "unexpected boxes: %r" % p.boxes())
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


def case_first_start_refuse(p):
    p.start()
    w = wait_window("^License$")
    keys(w, "alt+u", "Escape")  # closed without OK, even with the box ticked
    check(p.wait_exit() == 0, "exit status")
    check(not os.path.exists(p.path("CFG/VELNO.ini")), "a settings file was written")
    check("Load configuration" not in p.log(), "the settings were read")


FATAL = {
    "missing_tools_archive": ("VELNO_1", "VELNO", "File VELNO_1 not found"),
    "missing_7z": ("7z", "VELNO", "7zip not found"),
    "missing_7z_so": ("7z.so", "VELNO", "7zip not found"),
    "missing_license": ("CFG/license.txt", "VELNO", "File license not found"),
    "unreadable_catalogue": ("CFG/ZAM_LNX.xml", "Critical Error!", None),
    "settings_not_writable": (None, "Critical Error!", None),
}


def run_fatal(p, name):
    remove, title, text = FATAL[name]
    if remove:
        os.remove(p.path(remove))
    if name == "unreadable_catalogue":
        os.symlink("nowhere", p.path(remove))  # present, but nothing can be read
        text = p.pf + "/CFG/*ZAM Files is not readable!\\n\\nThis problem might be due to read only attributes, " \
                      "Antivirus or firewall settings!"
    if name == "settings_not_writable":
        ini = p.path("CFG/VELNO.ini")
        with open(ini, "w") as f:
            f.write("[Settings]\nUEFI=GRUB2\n")
        r = subprocess.run(["mount", "--bind", ini, ini], capture_output=True)
        if r.returncode == 0:
            p.mounts.append(ini)
            subprocess.run(["mount", "-o", "remount,ro,bind", ini], check=True)
        else:
            # Without mount rights a folder in its place is just as unwritable.
            os.remove(ini)
            os.mkdir(ini)
        text = ini + " is not writable!\\n\\nThis problem might be due to read only attributes, " \
                     "Antivirus or firewall settings!"
    p.start()
    boxes = p.wait_box()
    check(boxes[0] == (title, text), "box %r, expected %r" % (boxes[0], (title, text)))
    box = wait_window("^" + re.escape(title) + "$")
    p.shot("fatal-" + name)
    keys(box, "Return")
    check(p.wait_exit() == 0, "exit status")
    check(len(p.boxes()) == 1, "more boxes: %r" % p.boxes())
    log = p.log()
    if name == "missing_tools_archive":
        check("VELNO_1 not found in " + p.pf + "/VELNO_1" in log, "log line of the tools archive")
    if title == "Critical Error!":
        check("Critical Error! " in p.log("critical_log"), "critical log line")
    check("Load configuration" not in log, "the start-up went on")
    check(not os.path.isfile(p.path("CFG/VELNO.ini")) or name == "settings_not_writable",
          "a settings file was written")


# Files the start-up reads after its checks; one that exists but cannot be
# read ends the program in the fatal form, never with an abort.
UNREADABLE = {"derived": "CFG/ZAM_DER.xml", "useful": "CFG/ZAM_SOF.xml", "extra_ini": "CFG/extra.ini",
              "settings": "CFG/VELNO.ini", "iso_ini": "CFG/ISO.ini"}
NOBODY = (65534, 65534)


def run_unreadable(p, place, how):
    """how: "folder" (a folder in the file's place), "fifo" (a named pipe that
    no one writes: the start must not wait on it), "denied" (a file that
    the user running the program may not read: mode 000, the program run as
    an unprivileged user when the test runs as root) or "huge" (200 MB where
    a few lines belong, random bytes first: refused unread)."""
    rel = UNREADABLE[place]
    path = p.path(rel)
    if rel != "CFG/VELNO.ini":
        with open(p.path("CFG/VELNO.ini"), "w") as f:
            f.write("[Settings]\nUEFI=GRUB2\n")
    user = None
    if os.path.exists(path):
        os.remove(path)
    if how == "folder":
        os.mkdir(path)
    elif how == "fifo":
        os.mkfifo(path)
    elif how == "huge":
        with open(path, "wb") as f:
            f.write(os.urandom(1 << 20))
            f.truncate(200 * 1000 * 1000)
    else:
        with open(path, "w") as f:
            f.write("[Extra]\n" if rel.endswith(".ini") else "x\n")
        os.chmod(path, 0)  # not even its owner may read it
        if os.geteuid() == 0:  # root reads it all the same
            if subprocess.run(["setpriv", "--version"], capture_output=True).returncode != 0:
                raise Skip("setpriv is needed to run as an unprivileged user")
            user = NOBODY
    p.start(user=user)
    text = path + " is not readable!\\n\\nThis problem might be due to read only attributes, " \
                  "Antivirus or firewall settings!"
    boxes = p.wait_box()
    check(boxes[0] == ("Critical Error!", text), "box %r, expected %r" % (boxes[0], ("Critical Error!", text)))
    box = wait_window("^Critical Error!$")
    p.shot("unreadable-%s-%s" % (place, how))
    keys(box, "Return")
    check(p.wait_exit() == 0, "exit status")
    check(len(p.boxes()) == 1, "more boxes: %r" % p.boxes())
    critical = "Critical Error! " + path + " is not readable!"
    check(critical in p.log("critical_log"), "critical log line")
    check(critical in p.log(), "daily log line")
    check("Run!" not in p.log(), "the start-up went on")


def run_license(p, how):
    """The agreement's text on a first start as something that cannot be read
    as text: a named pipe no one writes or a link to the standard input (the
    read must not wait), a link to an endless device (nor grow), a folder, or
    a file its user may not read. The agreement window still comes, names the
    file (in the window and in both logs) and cannot be agreed to."""
    path = p.path("CFG/license.txt")
    os.remove(path)
    user = None
    if how == "fifo":
        os.mkfifo(path)
    elif how in ("stdin", "zero"):
        os.symlink("/dev/" + how, path)
    elif how == "folder":
        os.mkdir(path)
    else:
        with open(path, "w") as f:
            f.write("Terms\n")
        os.chmod(path, 0)
        if os.geteuid() == 0:
            if subprocess.run(["setpriv", "--version"], capture_output=True).returncode != 0:
                raise Skip("setpriv is needed to run as an unprivileged user")
            user = NOBODY
    p.start(user=user)
    w = wait_window("^License$")
    critical = "Critical Error! " + path + " is not readable!"
    wait_until(lambda: critical in p.log("critical_log"), "the critical log line naming the file", timeout=20)
    check(critical in p.log(), "daily log line")
    p.shot("license-" + how)
    keys(w, "alt+u", "alt+o")  # the box cannot be ticked: OK stays off
    check(p.proc.poll() is None and "Load configuration" not in p.log(), "agreed to an agreement it could not show")
    keys(w, "Escape")
    check(p.wait_exit() == 0, "exit status")
    check(not os.path.exists(p.path("CFG/VELNO.ini")), "a settings file was written")
    check(p.boxes() == [], "unexpected boxes: %r" % p.boxes())


def case_normal_start_and_exit(p):
    with open(p.path("CFG/VELNO.ini"), "w") as f:
        f.write("[Settings]\nUEFI=GRUB2\n")
    p.start()
    main = wait_window("^" + re.escape(TITLE) + "$")
    wait_until(lambda: "1 - Run ping command" in p.log(), "the connectivity test in the log")
    check(p.boxes() == [], "unexpected boxes: %r" % p.boxes())

    # The hand-over files of this run, and files that must stay. They are laid
    # out while the question is shown: every activation of the main window
    # runs the connectivity test, the banner and the catalogue update, which
    # consume their own files (the output, the banner file, the marker and
    # the answer).
    def lay_out():
        for rel in HAND_OVER + KEPT:
            with open(p.path(rel), "w") as f:
                f.write("x")

    answer_exit(p, False, lay_out)
    wait_until(lambda: not xdo("search", "--onlyvisible", "--name", "^Exit$").split() or p.proc.poll() is not None,
               "the question to close")
    check(p.proc.poll() is None, "the program ended on No")
    consumed = {"CFG/ping.txt", "CFG/banner.ini", "CFG/ForceUpdate.txt", "regole.zip"}
    for rel in HAND_OVER + KEPT:
        if rel not in consumed:
            check(os.path.exists(p.path(rel)), rel + " went on No")
    answer_exit(p, True, lay_out)
    check(p.wait_exit() == 0, "exit status")
    for rel in HAND_OVER:
        check(not os.path.exists(p.path(rel)), rel + " was not removed")
    for rel in KEPT:
        check(os.path.exists(p.path(rel)), rel + " was removed")
    check("Closing VELNO 1" in p.log(), "closing log line")
    del main


def case_test_lines_only_when_asked(p):
    """The lines the tests read ("VELNO-BOX ...", "VELNO-DIALOG ...") reach
    standard error only with VELNO_TEST_EVENTS=1: a user's start shows the
    agreement and the exit question and writes none of them."""
    p.start(env_extra={"VELNO_TEST_EVENTS": None})
    agree(p)
    wait_main(p)
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")
    check(os.path.exists(p.path("CFG/VELNO.ini")), "the agreement was not taken")
    left = re.findall(r"^VELNO-.*$", p.stderr(), re.M)
    check(left == [], "test lines on a user's terminal: %r" % left)
    os.remove(p.path("CFG/VELNO.ini"))  # a first start again, now asked
    p.start(env_extra={"VELNO_TEST_EVENTS": "1"})
    agree(p)
    wait_main(p)
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")
    check("VELNO-DIALOG License" in p.stderr().splitlines(), "no agreement line: " + p.stderr())
    check(("Exit", "Exit from VELNO?") in p.boxes(), "no exit question line: %r" % p.boxes())


def case_decimal_comma_locale(p):
    """Under a decimal-comma locale the ping to the loopback still counts as a
    connection: the activation goes on to the update and the banner."""
    with open(p.path("CFG/VELNO.ini"), "w") as f:
        f.write("[Settings]\nUEFI=GRUB2\n")
    p.start(lang="it_IT.UTF-8")
    wait_window("^" + re.escape(TITLE) + "$")
    try:
        wait_until(lambda: "-=-=-=-=-=-" in p.log(), "the activation past the connectivity test", 20, every=0.5)
    except Failure:
        pass  # told apart below
    check("1 - Run ping command" in p.log(), "no connectivity test ran")
    check("-=-=-=-=-=-" in p.log(), "the ping to the loopback did not count under it_IT.UTF-8")
    p.shot("decimal_comma_locale")


def case_language(p):
    with open(p.path("CFG/VELNO.ini"), "w") as f:
        f.write("[Settings]\nUEFI=GRUB2\n")
    os.makedirs(p.path("languages"), exist_ok=True)
    # This case's menu holds one language (its first item is chosen by keys).
    for name in os.listdir(p.path("languages")):
        if name.endswith(".po"):
            os.remove(p.path("languages/" + name))
    with open(p.path("languages/VELNO.it.po"), "w") as f:
        f.write('msgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8\\n"\n\n'
                '#: unitrs.rsexit\nmsgid "Exit"\nmsgstr "Esci"\n\n'
                '#: unitrs.rsexitfromvelno\nmsgid "Exit from VELNO?"\nmsgstr "Uscire da VELNO?"\n\n'
                '#: tformmain.menufile.caption\nmsgid "_File"\nmsgstr "_Archivio"\n')
    p.start("--lang", "it")
    main = wait_main(p)
    painted(main)
    p.shot("main-window-it")
    keys(main, "alt+a", "Up", "Return")  # the translated menu answers to its own mnemonic
    box = wait_window("^Esci$")
    check(p.boxes()[-1] == ("Esci", "Uscire da VELNO?"), "translated exit question: %r" % p.boxes())
    keys(box, "alt+n")
    # The language menu: its design item lists the files and stores nothing;
    # choosing "it" stores its code.
    keys(main, "alt+l", "Return")
    time.sleep(0.5)  # nothing is stored: there is nothing to wait for
    with open(p.path("CFG/VELNO.ini")) as f:
        ini = f.read()
    check("language=" not in ini, "the design item stored a language: " + ini)
    keys(main, "alt+l", "Return")
    try:
        wait_until(lambda: "language=it" in settings_text(p), "the chosen language stored", 10)
    except Failure:
        raise Failure("the chosen language was not stored: " + settings_text(p))
    # A translation that cannot be read (a message twice) is named in a box;
    # the menu keeps its item.
    po = p.path("languages/VELNO.it.po")
    with open(po, "a") as f:
        f.write('\nmsgid "Exit"\nmsgstr "Fuori"\n')
    keys(main, "alt+l", "Return")
    box = wait_window("^Attention please!$")
    check(p.boxes()[-1] == ("Attention please!", "The translation " + po + " cannot be read."),
          "refused translation: %r" % (p.boxes()[-1],))
    keys(box, "Return")
    window_gone("^Attention please!$")
    keys(main, "alt+l", "Return")
    wait_window("^Attention please!$")
    check(len([b for b in p.boxes() if b[0] == "Attention please!"]) == 2, "the menu lost its item")
    keys(wait_window("^Attention please!$"), "Return")
    log = p.log()
    check("=======================" in log and "==========_============" in log, "menu rebuild log lines")
    # A code that is not plain never becomes part of a path.
    p.proc.kill()
    p.proc.wait()
    p.start("--lang", "../../../tmp/x")
    wait_window("^" + re.escape(TITLE) + "$")
    answer_exit(p, True)
    check(("Exit", "Exit from VELNO?") in p.boxes(), "untranslated question expected")
    check(p.wait_exit() == 0, "exit status")


PAGE_BUTTONS = (0, 70)  # the window's left column, where the page buttons are


def case_screens(p):
    """The window's pages and its about box show what they are for: the
    Download page its queue's list and buttons, the Report page the settings
    summary once "Read Settings" is pressed, the about box the program's
    version. Screenshots of each are kept for a look."""
    with open(p.path("CFG/VELNO.ini"), "w") as f:
        f.write("[Settings]\nUEFI=GRUB2\n")
    p.start()
    main = wait_window("^" + re.escape(TITLE) + "$")
    wait_until(lambda: "1 - Run ping command" in p.log(), "the connectivity test in the log")
    # The pages are reached through their buttons in the left column, found
    # by their names; the settings summary through its button at the top right
    # of the report page (a picture only: at its place, known by its hint).
    geo = xdo("getwindowgeometry", main)
    m = re.search(r"Position: (\d+),(\d+).*Geometry: (\d+)x(\d+)", geo, re.S)
    check(m is not None, "window geometry: " + geo)
    x, y, w, h = map(int, m.groups())
    click_text(main, "Download", columns=PAGE_BUTTONS)
    find_texts(main, ["Simultaneous downloads", "START", "CLEAR", "Progress"])
    p.shot("download-page")
    click_text(main, "Report", columns=PAGE_BUTTONS)
    settled(main)
    click_hinted((x + w - 204, y + 154), "Read Settings")
    xdo("mousemove", str(x + 400), str(y + 300))
    summary = wait_until(lambda: (lambda r: r if any("Qemu VGA: " in line for line in r) else None)(
        saved_report(p, main)), "the settings summary in the saved report", 30, every=0)
    for line in ["Number of Simultaneous downloads: 3", "Qemu VGA: cirrus"]:
        check(line in summary, "summary line %r missing: %r" % (line, summary))
    p.shot("report-page")
    keys(main, "alt+f", "Left", "Up", "Return")  # the last menu ("?"), its last item
    info = wait_window("^Info$")
    find_text(info, "VELNO 4.0.0")
    p.shot("about-box")
    keys(info, "Escape")
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


# Texts that read the same in Italian: names of programs, items, formats and
# the program's own words, numbers and sizes.
NEUTRAL = re.compile(r"^(|[-\d\s.,:%/()+]*|VELNO.*|USB|_USB|ISO|_ISO|UEFI|U_EFI|QEmu|_QEmu|Linux|Windows|Antivirus|"
                     r"Extra|E_xtra|Download|Report|Proxy|GRUB 2|rEFInd|Clover|FAQ|\?|Info|Volume|OK|_OK|KVM|"
                     r"multiboot builder|en|it|_File|Link|[\d.,]+ ?(B|KB|MB|GB|Mb))$")


ADDRESS = re.compile(r"^(https?://\S+|\S+@\S+)$")


def italian_patterns(po_path, field="msgstr"):
    """Every Italian text of the translation (or, with field "msgid", every
    English one), as a pattern (%s and %d take anything)."""
    pats = []
    with open(po_path, encoding="utf-8") as f:
        text = f.read()
    for m in re.finditer(r'^' + field + r' ((?:".*"\n?)+)', text, re.M):
        s = "".join(re.findall(r'"(.*)"', m.group(1))).encode().decode("unicode_escape").encode("latin-1").decode("utf-8")
        # A text of several lines reaches the standard error line by line too.
        # A text that ends in a blank is followed by a name ("Trascina il file " + the image's name).
        for piece in [s] + (s.split("\n") if "\n" in s else []):
            if piece.strip():
                tail = r"(\s.*)?" if piece.endswith(" ") else ""
                pats.append(re.compile("^" + re.sub(r"%[sd]", ".*", re.escape(piece.strip())) + tail + "$", re.S))
    return pats


def italian_or_neutral(p):
    """A test of one text: Italian (a translation of the program folder's
    Italian file), neutral or an address."""
    pats = italian_patterns(p.path("languages/VELNO.it.po"))

    def test(t):
        dated = re.sub(r"\s+\d[\d/:. ]*$", "", t).strip()  # a caption followed by a date
        return NEUTRAL.match(t) or ADDRESS.match(t) or any(pt.match(t.strip()) or pt.match(dated) for pt in pats)
    return test


def check_all_italian(p, extra_neutral=()):
    """Every text the program showed without a translation (VELNO_UNTRANSLATED=1)
    is Italian already, neutral, an address or one of extra_neutral (names)."""
    ok = italian_or_neutral(p)
    left = sorted({t for t in re.findall(r"^VELNO-TEXT (.*)$", p.stderr(), re.M)
                   if not ok(t) and t not in extra_neutral})
    check(not left, "English texts left in the Italian window: %r" % left)


def saved_report(p, main):
    """File > Save report: the saved lines."""
    saved = p.path("log/log_report.txt")
    if os.path.exists(saved):
        os.remove(saved)
    keys(main, "F10", "Up", "Up", "Up", "Up", "Return")  # File > Save report
    try:
        file_complete(saved, "the report saved", 10)
    except Failure:
        raise Failure("the report was not saved")
    with open(saved, encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f]


def check_saved_summary_italian(p, main):
    """File > Save report after the settings summary: every caption of the
    saved lines (the text before ": " or " --> ") is Italian or neutral."""
    lines = saved_report(p, main)
    check(len(lines) > 40, "the saved summary: %r" % lines)
    ok = italian_or_neutral(p)
    left = [line for line in lines if line.strip("-") and not ok(re.split(r" -+> |: ", line)[0])]
    check(not left, "English captions in the Italian settings summary: %r" % left)


def case_language_italian_walk(p):
    """A start with Italian stored shows the Italian window: every page, the
    menus, popups and boxes are walked and no English caption is left (names
    of items and programs aside). Language > en brings English back."""
    with open(p.path("CFG/VELNO.ini"), "w") as f:
        f.write("[Settings]\nUEFI=GRUB2\nlanguage=it\n")
    p.start(env_extra={"VELNO_UNTRANSLATED": "1"})
    main = wait_main(p)
    geo = xdo("getwindowgeometry", main)
    m = re.search(r"Position: (\d+),(\d+).*Geometry: (\d+)x(\d+)", geo, re.S)
    check(m is not None, "window geometry: " + geo)
    x, y, w, h = map(int, m.groups())
    # The page buttons by their captions. Not every caption can be read: the
    # open page's (on its light ground), Windows' (off, on its pattern) and
    # "Utilità" (its accent). The buttons stand one under the other at equal
    # steps, so the rest are found from Linux and Extra, two steps apart.
    at = find_texts(main, ["Linux", "Extra"], columns=PAGE_BUTTONS)
    (lx, ly), (_, ey) = [(v[0] + v[2] // 2, v[1] + v[3] // 2) for v in (at["Linux"], at["Extra"])]
    step = (ey - ly) / 2
    for i, name in enumerate(["av", "ut", "lnx", "win", "ex", "dl", "rep"]):
        xdo("mousemove", "--sync", str(lx), str(int(ly + (i - 2) * step)))
        xdo("click", "1")
        settled(main)
        p.shot("it-page-" + name)
    # Every menu of the bar, opened one after the other.
    before = screen_sum()
    keys(main, "F10")
    for i in range(10):
        screen_changes(before, "menu %d to open" % i)
        settled()
        p.shot("it-menu-%d" % i)
        before = screen_sum()
        xdo("key", "Right")
    xdo("key", "Escape")
    xdo("key", "Escape")
    # The report of the start: the catalogues' loading lines are Italian.
    start_report = saved_report(p, main)
    check(not [line for line in start_report if "Loading ISOs" in line]
          and any(line.startswith("... Caricamento delle ISO") for line in start_report),
          "the catalogues' loading lines in the Italian report: %r" % start_report)
    # The settings summary on the Report page (its lines come from the message table).
    click_hinted((x + w - 204, y + 154), "Leggi le impostazioni")  # Read Settings
    wait_until(lambda: any(line.startswith("VGA di QEmu") for line in saved_report(p, main)),
               "the settings summary in the saved report", 30, every=0)
    p.shot("it-report")
    check_saved_summary_italian(p, main)
    # The about box, and the exit question with the toolkit's own buttons.
    keys(main, "F10", "Left", "Up", "Return")
    info = wait_window("^Info$")
    painted(info)
    p.shot("it-about")
    keys(info, "Escape")
    window_gone("^Info$")
    keys(main, "F10", "Up", "Return")
    box = wait_window("^Esci$")
    painted(box)
    p.shot("it-exit-question")
    keys(box, "Escape")
    window_gone("^Esci$")
    check_all_italian(p)
    # Language > en: the English window is back without a restart, and no
    # Italian text is left in it (the texts shown since are all in English).
    rows_above = choose_english(p, main)
    p.shot("en-back")
    # English chosen once more: every text of the window is shown again.
    shown_before = len(p.stderr())
    keys(main, "F10", "Left", "Left", "Return", *(["Down"] * rows_above), "Return")
    shown = []

    def all_shown():
        """The window's texts have been written and no more come."""
        shown.append(len(p.stderr()))
        return "VELNO-TEXT" in p.stderr()[shown_before:] and len(shown) > 2 and shown[-1] == shown[-3]
    wait_until(all_shown, "the window's texts shown again", 10, every=0.25)
    po = p.path("languages/VELNO.it.po")
    italian, english = italian_patterns(po), italian_patterns(po, "msgid")
    left = sorted({t for t in re.findall(r"^VELNO-TEXT (.*)$", p.stderr()[shown_before:], re.M)
                   if any(pt.match(t.strip()) for pt in italian) and not any(pt.match(t.strip()) for pt in english)})
    check(not left, "Italian texts left in the English window: %r" % left)
    answer_exit(p, True)
    check(("Exit", "Exit from VELNO?") in p.boxes(), "English exit question expected: %r" % p.boxes())
    check(p.wait_exit() == 0, "exit status")


def settings_text(p):
    with open(p.path("CFG/VELNO.ini")) as f:
        return f.read()


def choose_english(p, main):
    """Language > en, trying the listed languages' rows one by one until the
    stored language is "en". Gives the number of rows above "en"."""
    keys(main, "F10", "Left", "Left", "Return", "Return")  # the design item lists the languages
    for items in range(6):
        try:
            wait_until(lambda: "language=en" in settings_text(p), "en stored", 3)
            return items - 1
        except Failure:
            pass  # another language's row: the next one is tried
        keys(main, "F10", "Left", "Left", "Return")
        for _ in range(items):
            xdo("key", "Down")
        xdo("key", "Return")
    try:
        wait_until(lambda: "language=en" in settings_text(p), "en stored", 3)
    except Failure:
        raise Failure("en was not listed or chosen")
    return 5


class DottedProgram(Program):
    """A program folder whose path holds dots, as an unpacked release's does."""

    def __init__(self, source, shots):
        super().__init__(source, shots)
        dotted = os.path.join(self.tmp, "velno-4.0.0", "VELNO")
        os.makedirs(os.path.dirname(dotted))
        os.rename(self.pf, dotted)
        self.pf = dotted


def case_language_dotted_folder(p):
    """In a program folder at a dotted path: the stored Italian is used at
    start, the language menu lists the shipped languages and "en" brings
    English back."""
    check("." in os.path.dirname(p.pf), "the folder's path holds no dot: " + p.pf)
    with open(p.path("CFG/VELNO.ini"), "w") as f:
        f.write("[Settings]\nUEFI=GRUB2\nlanguage=it\n")
    p.start()
    main = wait_main(p)
    painted(main)
    p.shot("dotted-it")
    keys(main, "F10", "Up", "Return")  # File > Exit
    box = wait_window("^Esci$")
    keys(box, "Escape")
    window_gone("^Esci$")
    choose_english(p, main)
    p.shot("dotted-en")
    answer_exit(p, True)
    check(("Exit", "Exit from VELNO?") in p.boxes(), "English exit question expected: %r" % p.boxes())
    check(p.wait_exit() == 0, "exit status")


class Skip(Exception):
    pass


def case_settings_read_only(p):
    """An option toggled while CFG/ cannot be written: the file error is shown
    in a box and the program goes on; once CFG/ is writable again the same
    option is stored."""
    with open(p.path("CFG/VELNO.ini"), "w") as f:
        f.write("[Settings]\nUEFI=GRUB2\n")
    p.start()
    main = wait_main(p)
    cfg = p.path("CFG")
    if subprocess.run(["mount", "--bind", cfg, cfg], capture_output=True).returncode != 0:
        raise Skip("a read-only bind mount needs root")
    p.mounts.append(cfg)
    subprocess.run(["mount", "-o", "remount,ro,bind", cfg], check=True)
    for _ in range(2):  # the program goes on: a second toggle is answered the same way
        keys(main, "alt+i", "Down", "Return")  # ISO > Enable boot timeout
        box = wait_window("^Attention please!$")
        p.shot("settings-read-only")
        check(p.proc.poll() is None, "the program ended")
        title, text = p.boxes()[-1]
        check(title == "Attention please!" and "VELNO.ini" in text, "box %r" % ((title, text),))
        keys(box, "Return")
        window_gone("^Attention please!$")
    check(len(p.boxes()) == 2, "boxes: %r" % p.boxes())
    subprocess.run(["umount", cfg], check=True)
    p.mounts.remove(cfg)
    keys(main, "alt+i", "Down", "Return")
    try:
        wait_until(lambda: "TimeoutUseISO" in settings_text(p), "the option stored", 10)
    except Failure:
        raise Failure("the option was not stored once writable")
    check(len(p.boxes()) == 2, "boxes: %r" % p.boxes())
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


def run_case(program_dir, shots, case, run, make_program=None, on_failure=None, skip=()):
    """Runs one case: run(p) with a Program (or make_program's) on the folder;
    prints "ok", "skipped" or "FAILED" with the program's stderr, and returns
    the exit status (0, 77 for a skip, 1)."""
    if not os.path.exists(os.path.join(program_dir, "VELNO")):
        print("program folder not built: " + program_dir)
        return 1
    set_limit(float(os.environ.get("VELNO_E2E_LIMIT", "0")))
    p = (make_program or Program)(program_dir, shots)
    try:
        run(p)
        print("ok " + case)
        return 0
    except tuple(skip) as e:
        print("skipped %s: %s" % (case, e))
        return 77
    except Failure as e:
        print("FAILED %s: %s" % (case, e))
        print("stderr of the program:\n" + p.stderr() if p.proc else "")
        lost = p.proc and "cannot open display" in p.stderr()
        print(("the program could not open its display; " if lost else "") + xvfb_session.display_report())
        if on_failure:
            on_failure(p)
        return 1
    finally:
        p.close()
        print("the waits of %s allowed %d s in all (the test's limit: %s)"
              % (case, ALLOWED_S[0], "%g s" % LIMIT_S if LIMIT_S else "none"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program-dir", required=True)
    ap.add_argument("--case", required=True)
    ap.add_argument("--shots", default="")
    a = ap.parse_args()
    if a.case.startswith("fatal_"):
        run = lambda p: run_fatal(p, a.case[len("fatal_"):])  # noqa: E731
    elif a.case.startswith("unreadable_"):
        place, how = a.case[len("unreadable_"):].rsplit("_", 1)
        run = lambda p: run_unreadable(p, place, how)  # noqa: E731
    elif a.case.startswith("license_"):
        run = lambda p: run_license(p, a.case[len("license_"):])  # noqa: E731
    else:
        run = globals()["case_" + a.case]
    make = DottedProgram if a.case == "language_dotted_folder" else None
    return run_case(a.program_dir, a.shots, a.case, run, make_program=make, skip=(Skip,))


if __name__ == "__main__":
    sys.exit(main())
