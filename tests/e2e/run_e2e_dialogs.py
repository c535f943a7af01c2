#!/usr/bin/env python3
"""Whole-program tests of the dialogs that edit the user's catalogue files:
an Extra item added through the Extra menu, changed through "Modify
software", renamed and deleted (CFG/ZAM_EXT.xml, CFG/iso_loaded.xml); a
custom boot-menu entry and a personal folder added and removed through the
Extra menu (CFG/extra.ini); a useful-software entry (CFG/ZAM_SOF_my.xml);
the text-input dialog's settings modes (CFG/VELNO.ini). Every dialog is
photographed. Same harness as run_e2e.py (same folder).

Usage: run_e2e_dialogs.py --program-dir DIR --case NAME --cipher-tool EXE [--shots DIR]
"""
import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import Failure, Program, run_case, TITLE, answer_exit, check, keys, wait_window, xdo  # noqa: E402

CIPHER = None

# The menus of the menu bar, counted from File (0).
MENU_ISO, MENU_QEMU, MENU_DOWNLOADER, MENU_EXTRA = 2, 4, 6, 7
# Places on the main window (relative to its top left corner).
PAGE_EXTRA = (33, 361)       # the Extra page's button in the left column
EXTRA_ROW0 = (146, 191)      # the first row of the Extra list
SOFTENG_ADD = (93, 369)      # Add under the useful-software list

EXTRA_DIALOG = "^Extra - Popular Linux derived ISOs \\.\\.\\. and more$"
ITEM_DIALOG = "^Useful tools to be used combined with VELNO$"


def plain(p, rel):
    """The deciphered text of an enciphered store of the program folder."""
    path = p.path(rel)
    if not os.path.exists(path):
        return ""
    r = subprocess.run([CIPHER, "decipher-file", "data", path], capture_output=True, text=True)
    check(r.returncode == 0, "cannot decipher %s: %s" % (rel, r.stderr))
    return r.stdout


def read(p, rel):
    try:
        with open(p.path(rel)) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def start(p):
    with open(p.path("CFG/VELNO.ini"), "w") as f:
        f.write("[Settings]\nUEFI=GRUB2\n")
    p.start()
    main = wait_window("^" + re.escape(TITLE) + "$")
    time.sleep(2)  # the connectivity test answers from the loopback
    return main, geometry(main)


def geometry(window):
    geo = xdo("getwindowgeometry", window)
    m = re.search(r"Position: (\d+),(\d+).*Geometry: (\d+)x(\d+)", geo, re.S)
    check(m is not None, "window geometry: " + geo)
    return tuple(map(int, m.groups()))


def click(geo, point, button="1"):
    """Moves the pointer there first (a button takes a click only after the
    pointer entered it), then clicks."""
    xdo("mousemove", str(geo[0] + point[0]), str(geo[1] + point[1]))
    time.sleep(0.3)
    xdo("click", button)
    time.sleep(0.7)


def menu(main, index, *seq):
    """Opens menu number `index` of the menu bar by the keyboard and types seq."""
    xdo("mousemove", "1020", "760")  # the pointer must not rest on an entry
    keys(main, "F10", *(["Right"] * index), *seq)
    time.sleep(0.5)


def dialog(p, title, shot):
    w = wait_window(title)
    time.sleep(0.6)
    p.shot(shot)
    return w


def closed(title, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        if not xdo("search", "--onlyvisible", "--name", title).split():
            return
        time.sleep(0.1)
    raise Failure("the dialog %s stayed open" % title)


def type_text(text):
    xdo("type", "--delay", "30", text)
    time.sleep(0.2)


def no_boxes(p):
    check(p.boxes() == [], "unexpected boxes: %r" % p.boxes())


# ---------------------------------------------------------------- cases

def case_dialogs_extra_item(p):
    """Add an Extra item through the Extra menu, change it, rename it, delete it."""
    main, geo = start(p)
    menu(main, MENU_EXTRA, "Down", "Return")  # "Add Extra ISO"
    d = dialog(p, EXTRA_DIALOG, "dialog-extra-new")
    keys(d, "Return")  # Save with nothing filled in: the red lines, nothing written
    p.shot("dialog-extra-errors")
    check(not os.path.exists(p.path("CFG/ZAM_EXT.xml")), "an empty form was saved")
    # Focus starts on the name; Tab leads to the image name.
    type_text("My Rescue")
    keys(d, "Tab")
    type_text("rescue.iso")
    # The derived-list box: the first entry of the shipped derived list.
    dgeo = geometry(d)
    click(dgeo, (220, 191))
    keys(d, "Return")
    p.shot("dialog-extra-filled")
    click(dgeo, (190, 48))  # back in the name: Return saves
    keys(d, "Return")
    closed(EXTRA_DIALOG)
    no_boxes(p)
    xml = plain(p, "CFG/ZAM_EXT.xml")
    check('name="My Rescue" nameISO="rescue.iso"' in xml, "the new item: " + xml)
    check('derivata="LiveCD_Standard_DER"' in xml, "the derived entry: " + xml)
    check(re.search(r'ID="s-ex-Liv-0-\d+"', xml) is not None, "the identifier: " + xml)

    # The Extra page lists it; "Modify software" (popup entry 6) changes it.
    click(geo, PAGE_EXTRA)
    p.shot("extra-page")
    click(geo, EXTRA_ROW0, "3")
    for _ in range(6):
        xdo("key", "Down")
        time.sleep(0.15)
    xdo("key", "Return")
    d = dialog(p, EXTRA_DIALOG, "dialog-extra-modify")
    keys(d, "ctrl+a", "BackSpace")
    type_text("My Rescue 2")
    keys(d, "Return")
    closed(EXTRA_DIALOG)
    xml = plain(p, "CFG/ZAM_EXT.xml")
    check('name="My Rescue 2" nameISO="rescue.iso"' in xml and 'name="My Rescue"' not in xml,
          "the modified item: " + xml)

    # "Rename" (popup entry 4) writes the caption into the image store.
    click(geo, EXTRA_ROW0, "3")
    for _ in range(4):
        xdo("key", "Down")
        time.sleep(0.15)
    xdo("key", "Return")
    d = dialog(p, "^Set text help$", "dialog-rename")
    keys(d, "ctrl+a", "BackSpace")
    type_text("Rescue Renamed")
    keys(d, "Tab")
    type_text("my help")
    keys(d, "Return")
    closed("^Set text help$")
    store = plain(p, "CFG/iso_loaded.xml")
    check("<name>Rescue Renamed</name>" in store and "<TextHelp>my help</TextHelp>" in store,
          "the rename: " + store)
    p.shot("extra-page-renamed")

    # "Delete" (popup entry 7) asks, then removes the item and its file.
    click(geo, EXTRA_ROW0, "3")
    for _ in range(7):
        xdo("key", "Down")
        time.sleep(0.15)
    xdo("key", "Return")
    box = wait_window("^Remove Rescue Renamed$")
    keys(box, "alt+y")
    time.sleep(1)
    check("My Rescue" not in plain(p, "CFG/ZAM_EXT.xml"), "the item is still there")
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


def case_dialogs_extra_menu(p):
    """A custom boot-menu entry and a personal folder through the Extra menu."""
    folder = os.path.join(p.tmp, "personal")
    os.makedirs(folder)
    with open(os.path.join(folder, "notes.bin"), "wb") as f:
        f.truncate(1024 * 1024)  # the space label grows by 1 Mb
    main, geo = start(p)
    # "Item extra menu" > "Add item to menu" (the reset entry above is disabled).
    menu(main, MENU_EXTRA, "Down", "Down", "Down", "Down", "Right", "Return")
    d = dialog(p, ITEM_DIALOG, "dialog-menu-item")
    keys(d, "Tab", "ctrl+a", "BackSpace", "Return")  # no name, no kernel
    p.shot("dialog-menu-item-errors")
    check(not os.path.exists(p.path("CFG/extra.ini")), "an incomplete entry was saved")
    keys(d, "shift+Tab")
    type_text("Boot_my disk")
    keys(d, "Tab")
    type_text("/boot/grub.exe")
    keys(d, "Return")
    closed(ITEM_DIALOG)
    ini = read(p, "CFG/extra.ini")
    check("[Item_Menu_0]" in ini and "item_name=Boot_my disk" in ini and 'item_append=APPEND --config-file="' in ini,
          "the new entry: " + ini)

    # The submenu now lists it; a click asks and removes it.
    menu(main, MENU_EXTRA, "Down", "Down", "Down", "Down", "Right")
    p.shot("extra-menu-items")
    keys(main, "Down", "Return")
    box = wait_window("^Remove Boot_my disk$")
    keys(box, "alt+y")
    time.sleep(1)
    check("Item_Menu_0" not in read(p, "CFG/extra.ini"), "the entry was not removed")
    check(p.boxes() == [("Remove Boot_my disk", "Do you want to delete Boot_my disk?")], "boxes: %r" % p.boxes())

    # "Personal folders" > "Add personal folder".
    menu(main, MENU_EXTRA, "Down", "Down", "Down", "Down", "Down", "Right", "Return")
    chooser = wait_window("^Choose Extra folder$")
    time.sleep(0.5)
    keys(chooser, "ctrl+l")
    type_text(folder + "/")
    keys(chooser, "Return")
    time.sleep(1)
    ini = read(p, "CFG/extra.ini")
    check("Personal_folder=" + folder in ini, "the personal folder: " + ini)
    menu(main, MENU_EXTRA)
    p.shot("extra-menu-reset-enabled")
    keys(main, "Escape", "Escape")
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


def case_dialogs_useful_software(p):
    """Add under the useful-software list writes CFG/ZAM_SOF_my.xml."""
    main, geo = start(p)
    click(geo, PAGE_EXTRA)
    click(geo, SOFTENG_ADD)
    d = dialog(p, "^Add Useful Software$", "dialog-useful-software")
    keys(d, "Return")
    p.shot("dialog-useful-software-errors")
    check(not os.path.exists(p.path("CFG/ZAM_SOF_my.xml")), "an empty entry was saved")
    type_text("Disk Editor")
    keys(d, "Tab")
    type_text("diskedit.exe")
    keys(d, "Return")
    closed("^Add Useful Software$")
    xml = plain(p, "CFG/ZAM_SOF_my.xml")
    check('<software ID="s-sofmy-ISO-0" name="Disk Editor" nameFile="diskedit.exe">' in xml, "the entry: " + xml)
    p.shot("useful-software-added")
    no_boxes(p)
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


def case_dialogs_settings(p):
    """The text-input dialog's settings modes write CFG/VELNO.ini."""
    main, geo = start(p)
    # ISO > "Set boot timeout".
    menu(main, MENU_ISO, "Down", "Down", "Down", "Return")
    d = dialog(p, "^Set Boot Timeout$", "dialog-timeout")
    keys(d, "ctrl+a", "BackSpace")
    type_text("2.5")
    keys(d, "Return")
    box = wait_window("^VELNO$")
    check(p.boxes()[-1] == ("VELNO", "Invalid format number"), "boxes: %r" % p.boxes())
    keys(box, "Return")
    check("TimeoutISO" not in read(p, "CFG/VELNO.ini"), "a fraction was written")
    d = wait_window("^Set Boot Timeout$")
    keys(d, "ctrl+a", "BackSpace")
    type_text("25")
    keys(d, "Return")
    closed("^Set Boot Timeout$")
    check("TimeoutISO=25" in read(p, "CFG/VELNO.ini"), "the timeout: " + read(p, "CFG/VELNO.ini"))

    # QEmu > Advanced (its last entry) > "Set memory RAM" (the last but one).
    menu(main, MENU_QEMU, "Up", "Right", "Up", "Up", "Return")
    d = dialog(p, "^Set Memory RAM$", "dialog-memory")
    keys(d, "ctrl+a", "BackSpace")
    type_text("1024")
    keys(d, "Return")
    closed("^Set Memory RAM$")
    check("memoryRAM=1024" in read(p, "CFG/VELNO.ini"), "the memory: " + read(p, "CFG/VELNO.ini"))

    # Downloader > Proxy (fourth from the bottom: Load list, Save list and
    # the waiting time come after it) > Parameters: the password is masked
    # and both are needed.
    menu(main, MENU_DOWNLOADER, "Up", "Up", "Up", "Up", "Right", "Down", "Return")
    d = dialog(p, "^Set proxy parameters$", "dialog-proxy-empty")
    type_text("joe")
    keys(d, "Return")
    box = wait_window("^VELNO$")
    check(p.boxes()[-1] == ("VELNO", "incomplete parameters"), "boxes: %r" % p.boxes())
    keys(box, "Return")
    d = wait_window("^Set proxy parameters$")
    keys(d, "Tab")
    type_text("s3cret")
    p.shot("dialog-proxy")
    keys(d, "Return")
    closed("^Set proxy parameters$")
    ini = read(p, "CFG/VELNO.ini")
    check("proxy_user=joe" in ini and "proxy_pass=s3cret" in ini, "the proxy: " + ini)
    check(oct(os.stat(p.path("CFG/VELNO.ini")).st_mode & 0o777) == "0o600", "settings file not owner-only")
    check("s3cret" not in p.log(), "the password went into the log")
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


def main():
    global CIPHER
    ap = argparse.ArgumentParser()
    ap.add_argument("--program-dir", required=True)
    ap.add_argument("--case", required=True)
    ap.add_argument("--cipher-tool", required=True)
    ap.add_argument("--shots", default="")
    a = ap.parse_args()
    CIPHER = a.cipher_tool
    return run_case(a.program_dir, a.shots, a.case, globals()["case_" + a.case])


if __name__ == "__main__":
    sys.exit(main())
