#!/usr/bin/env python3
"""Whole-program tests of the catalogue tabs: ticking an item with an image
changes the totals and CFG/charger.xml and survives a restart; an image is
assigned through the open dialog and by dropping a file onto the window
(a real drag from a small drag-source window); the search and the state
filter narrow the list. Same harness as run_e2e.py (same folder).

Usage: run_e2e_tabs.py --program-dir DIR --case NAME --cipher-tool EXE
                       [--drag-source EXE] [--shots DIR]
"""
import argparse
import os
import re
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import (Failure, Program, run_case, TITLE, answer_exit, check, click_hinted, find_text, keys,  # noqa: E402
                     painted, settled, wait_until, wait_window, window_gone, xdo)

CIPHER = None
DRAG_SOURCE = None

# The shipped Antivirus catalogue, as the list shows it (sorted by name).
ROWS = ["Offline Malware Cleaner", "Rescue Disk", "Virus Scanner Live"]
RESCUE = "s-av-0001-01"     # image name rescue-disk-*.iso
SCANNER = "s-av-0002-01"    # image name vscan-live-*.iso

# Places on the main window (relative to its top left corner), as the
# window lays out its Antivirus page: the state filter and the search edit,
# whose texts the screen reading does not read on their row. The search edit
# is known by its hint before it is clicked; the state filter by the list it
# opens. Rows are found by their names.
STATE_COMBO = (134, 114)
SEARCH_EDIT = (506, 114)
CHECK_BEFORE_NAME = 14      # a row's check box sits in its name's cell, just left of the name


def plain(p, rel):
    """The deciphered text of an enciphered store of the program folder."""
    path = p.path(rel)
    if not os.path.exists(path):
        return ""
    r = subprocess.run([CIPHER, "decipher-file", "data", path], capture_output=True, text=True)
    check(r.returncode == 0, "cannot decipher %s: %s" % (rel, r.stderr))
    return r.stdout


def store(p, rel, xml):
    src = os.path.join(p.tmp, "plain.xml")
    with open(src, "w") as f:
        f.write(xml)
    subprocess.run([CIPHER, "encipher-file", "data", src, p.path(rel)], check=True)


def image(p, name, size):
    folder = os.path.join(p.tmp, "images")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def start(p):
    with open(p.path("CFG/VELNO.ini"), "w") as f:
        f.write("[Settings]\nUEFI=GRUB2\n")
    p.start()
    main = wait_window("^" + re.escape(TITLE) + "$")
    wait_until(lambda: "1 - Run ping command" in p.log(), "the connectivity test in the log")
    geo = xdo("getwindowgeometry", main)
    m = re.search(r"Position: (\d+),(\d+).*Geometry: (\d+)x(\d+)", geo, re.S)
    check(m is not None, "window geometry: " + geo)
    return main, tuple(map(int, m.groups()))


def click(geo, point, button="1"):
    """A click at a place of the window; the caller waits for what it brings."""
    xdo("mousemove", "--sync", str(geo[0] + point[0]), str(geo[1] + point[1]))
    xdo("click", button)


def click_search(geo):
    """A click in the search edit, once its hint shows it is there."""
    click_hinted((geo[0] + SEARCH_EDIT[0], geo[1] + SEARCH_EDIT[1]), "search your antivirus ISO")


class Row:
    """A list row found by the name it shows: its name and its check box, on the screen."""

    def __init__(self, main, name):
        left, top, width, height = find_text(main, name)
        self.name = (left + width // 2, top + height // 2)
        self.check = (left - CHECK_BEFORE_NAME, top + height // 2)

    @staticmethod
    def click(point, button="1"):
        """A click on the row; the caller waits for what it brings."""
        xdo("mousemove", "--sync", str(point[0]), str(point[1]))
        xdo("click", button)


def charger_ids(p):
    return re.findall(r'<software ID="([^"]+)"', plain(p, "CFG/charger.xml"))


def charger_becomes(p, ids, what):
    """Waits until the saved selection holds `ids`; fails with what it holds."""
    try:
        wait_until(lambda: charger_ids(p) == ids, what, 20)
    except Failure:
        raise Failure("%s: saved selection %r" % (what, plain(p, "CFG/charger.xml")))


def choose_in_open_dialog(p, title, path):
    pattern = "^" + re.escape(title) + "$"
    dialog = wait_window(pattern)
    painted(dialog)
    settled(dialog)
    p.shot("tabs-open-dialog")
    keys(dialog, "ctrl+l")
    xdo("type", "--delay", "20", path)
    time.sleep(0.3)
    xdo("key", "Return")
    window_gone(pattern)


def no_boxes(p):
    check(p.boxes() == [], "unexpected boxes: %r" % p.boxes())


# ---------------------------------------------------------------- cases

def case_tabs_tick_restore(p):
    """Assign an image through the popup's open dialog, tick the row: the totals
    and CFG/charger.xml follow; after a restart the selection is back."""
    iso = image(p, "rescue-disk-24.1.iso", 5 * 1024 * 1024)
    main, geo = start(p)
    p.shot("tabs-start")
    # Right click on "Rescue Disk", then "Search ISO" (the fifth entry that
    # can be chosen: Download, Test link, Open home page, Rename, Search ISO).
    rescue = Row(main, "Rescue Disk")
    Row.click(rescue.name, "3")
    find_text(main, "Search ISO", 60)  # the popup is open
    p.shot("tabs-popup")
    for _ in range(5):
        xdo("key", "Down")
        time.sleep(0.2)
    xdo("key", "Return")
    choose_in_open_dialog(p, "Open file rescue-disk-*.iso", iso)
    # The choice is stored once the dialog has gone: a busy machine takes its time.
    try:
        wait_until(lambda: "Iso selected " + iso in p.log(), "the log line of the choice", 20)
    except Failure:
        pass  # told apart below
    check("rescue-disk-24.1.iso" in plain(p, "CFG/iso_loaded.xml"), "the image store has no entry")
    check("Iso selected " + iso in p.log(), "log line of the choice")
    no_boxes(p)
    # Tick it.
    Row.click(rescue.check)
    charger_becomes(p, [RESCUE], "the ticked row in the saved selection")
    p.shot("tabs-ticked")
    no_boxes(p)
    check('size="5242880"' in plain(p, "CFG/charger.xml"), "image size in the saved selection")
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")

    # Restart: the row comes back ticked, so one click unticks it.
    p.err.close()
    main, geo = start(p)
    rescue = Row(main, "Rescue Disk")
    p.shot("tabs-restored")
    Row.click(rescue.check)
    charger_becomes(p, [], "the restored row unticked (it was not ticked)")
    no_boxes(p)
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


def lines_of(proc, seen):
    """The lines `proc` has written on its standard output so far (kept in
    `seen`), read without waiting."""
    while select.select([proc.stdout], [], [], 0)[0]:
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        seen.append(chunk)
    return b"".join(seen).decode(errors="replace").splitlines()


def case_tabs_drop(p):
    """Drag an image file from another window and drop it on the main window."""
    iso = image(p, "rescue-disk-24.2.iso", 1024 * 1024)
    main, geo = start(p)
    src = subprocess.Popen([DRAG_SOURCE, iso, "0", "700"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    said = []
    try:
        source = wait_window("^velno-drag-source$")
        left, top, width, height = find_text(source, "drag me")
        x0, y0 = left + width // 2, top + height // 2
        xdo("mousemove", "--sync", str(x0), str(y0), "mousedown", "1")
        time.sleep(0.3)
        for x, y in [(x0 + 10, y0), (x0 + 30, y0 - 10), (150, 600), (300, 400), (geo[0] + 300, geo[1] + 300),
                     (geo[0] + 310, geo[1] + 300)]:
            xdo("mousemove", str(x), str(y))
            time.sleep(0.2)
        time.sleep(0.5)
        xdo("mouseup", "1")
        box = wait_window("^Path ISO$")
        p.shot("tabs-drop-question")
        check(p.boxes()[-1] == ("Path ISO", "Do you want add ISO of Rescue Disk ?"), "question %r" % p.boxes())
        keys(box, "alt+y")
        wait_until(lambda: "rescue-disk-24.2.iso" in plain(p, "CFG/iso_loaded.xml"), "the dropped image recorded")
        window_gone("^Path ISO$")
        # The drag source has let the pointer go, and the list shows the row with its image: the row is
        # found where it is now, on the window as drawn after the change.
        wait_until(lambda: "drag ended" in lines_of(src, said), "the drag source's end of the drag", 20)
        settled(main)
        p.shot("tabs-dropped")
        rescue = Row(main, "Rescue Disk")
        # The row now has its image: a tick selects it.
        Row.click(rescue.check)
        charger_becomes(p, [RESCUE], "the ticked row in the saved selection")
    finally:
        src.kill()
        src.wait()
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


def case_tabs_search_filter(p):
    """The search edit and the state filter narrow the list."""
    iso = image(p, "vscan-live-3.2.iso", 2048)
    folder = os.path.dirname(iso) + "/"
    store(p, "CFG/iso_loaded.xml",
          '<?xml version="1.0" encoding="utf-8"?>\n<ISOs>\n'
          '<software ID="%s"><nameIso>vscan-live-3.2.iso</nameIso><pathIso>%s</pathIso>'
          '<version>3.2</version></software>\n</ISOs>\n' % (SCANNER, folder))
    main, geo = start(p)
    # Searching "virus" leaves one row: the first row is now the scanner.
    click_search(geo)
    first_row = Row(main, "Offline Malware Cleaner")  # the first row's place, before the search
    xdo("type", "--delay", "50", "VIRUS")
    scanner = wait_until(lambda: (lambda r: r if abs(r.name[1] - first_row.name[1]) < 6 else None)(
        Row(main, "Virus Scanner Live")), "the scanner as the first row")
    p.shot("tabs-search")
    Row.click(scanner.check)
    charger_becomes(p, [SCANNER], "the searched row ticked")
    no_boxes(p)
    # Search cleared, state "Selected": again only the scanner, ticked.
    click_search(geo)
    xdo("key", "ctrl+a", "BackSpace")
    # The whole list is back: the scanner is no longer the first row.
    wait_until(lambda: abs(Row(main, "Virus Scanner Live").name[1] - first_row.name[1]) >= 6,
               "the whole list back after the search was cleared", 60, every=0)
    click(geo, STATE_COMBO)
    find_text(main, "Unavailable", 60)  # the filter's list is open
    for _ in range(3):
        xdo("key", "Down")
        time.sleep(0.2)
    xdo("key", "Return")
    scanner = wait_until(lambda: (lambda r: r if abs(r.name[1] - first_row.name[1]) < 6 else None)(
        Row(main, "Virus Scanner Live")), "the scanner as the first row of the selected ones", 60, every=0)
    p.shot("tabs-state-selected")
    Row.click(scanner.check)  # the first row: unticks the scanner
    charger_becomes(p, [], "the first row unticked (it was not the ticked scanner)")
    no_boxes(p)
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


def main():
    global CIPHER, DRAG_SOURCE
    ap = argparse.ArgumentParser()
    ap.add_argument("--program-dir", required=True)
    ap.add_argument("--case", required=True)
    ap.add_argument("--cipher-tool", required=True)
    ap.add_argument("--drag-source", default="")
    ap.add_argument("--shots", default="")
    a = ap.parse_args()
    CIPHER, DRAG_SOURCE = a.cipher_tool, a.drag_source
    return run_case(a.program_dir, a.shots, a.case, globals()["case_" + a.case])


if __name__ == "__main__":
    sys.exit(main())
