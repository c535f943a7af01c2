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
from run_e2e import (PAGE_BUTTONS, Failure, Program, run_case, TITLE, answer_exit, check,  # noqa: E402
                     check_all_italian, find_text, find_texts, keys, painted, read_screen, screen_changes,
                     screen_sum, settled, wait_until, wait_window, window_gone, xdo)

CIPHER = None

# The menus of the menu bar, counted from File (0).
MENU_ISO, MENU_QEMU, MENU_DOWNLOADER, MENU_EXTRA = 2, 4, 5, 6
LIMIT = 90  # one reading of the screen takes seconds on a loaded machine
# The widgets are found by what they show (the screen read with tesseract):
# the page buttons of the left column by their captions, a row by its name.
# The Extra dialog's list of derived systems shows nothing until one is
# chosen: it is found under its caption, at this distance from the caption's
# left end.
DERIVED_BELOW_CAPTION = (207, 31)
# The useful-software list's Add button, whose short caption between borders
# is not read, sits under the list's caption, at this distance from its left
# end ("Useful software", in Italian "Software utili").
ADD_BELOW_CAPTION = (27, 34)
# With no Extra item the Extra list is empty: its empty room, above that caption.
EXTRA_LIST_ABOVE_CAPTION = (75, -144)


def useful_software_add(main, caption):
    """The Extra page, then the place of the Add button of its useful-software list."""
    left, top, _, _ = show_page(main, "Extra", caption)
    return (left + ADD_BELOW_CAPTION[0], top + ADD_BELOW_CAPTION[1])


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
    # The connectivity test answers from the loopback once the window is active.
    wait_until(lambda: "1 - Run ping command" in p.log(), "the connectivity test in the log")
    return main, geometry(main)


def geometry(window):
    geo = xdo("getwindowgeometry", window)
    m = re.search(r"Position: (\d+),(\d+).*Geometry: (\d+)x(\d+)", geo, re.S)
    check(m is not None, "window geometry: " + geo)
    return tuple(map(int, m.groups()))


def press(point, button="1"):
    """A click at a place of the screen (the pointer is there first: a button
    takes a click only after the pointer entered it); the caller waits for
    what it brings."""
    xdo("mousemove", "--sync", str(int(point[0])), str(int(point[1])))
    xdo("click", button)


def middle(box):
    left, top, width, height = box
    return (left + width // 2, top + height // 2)


def click_shown(window, phrase, button="1", columns=None, timeout=None):
    """Clicks the middle of what the window shows as `phrase`, once it shows it."""
    press(middle(find_text(window, phrase, timeout or LIMIT, columns)), button)


def show_page(main, page, shows, columns=None, report="Report"):
    """The page button of the left column that shows `page`, then the page
    by its own text `shows`. While downloads wait, the Download button's
    caption is unreadable (lime): it is the button between those of Extra
    and Report."""
    if page == "Download":
        places = find_texts(main, ["Extra", report], LIMIT, columns=PAGE_BUTTONS)
        extra, below = middle(places["Extra"]), middle(places[report])
        press((below[0], (extra[1] + below[1]) // 2))
    else:
        click_shown(main, page, columns=PAGE_BUTTONS)
    return find_text(main, shows, LIMIT, columns)


def menu(main, index, *seq):
    """Opens menu number `index` of the menu bar by the keyboard and types
    seq; the caller waits for what it brings (a dialog, or the menu on the
    screen: opened_menu)."""
    xdo("mousemove", "1020", "760")  # the pointer must not rest on an entry
    keys(main, "F10", *(["Right"] * index), *seq)


def opened_menu(main, index, *seq):
    """menu(), then waits until the screen shows the menu, drawn."""
    before = screen_sum()
    menu(main, index, *seq)
    screen_changes(before, "the menu to open")
    settled()


def dialog(p, title, shot):
    w = wait_window(title)
    painted(w)
    settled(w)
    p.shot(shot)
    return w


def closed(title, timeout=10):
    window_gone(title, timeout)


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
    whole = (0, geometry(d)[2])  # the dialog read as sparse text: its fields' own texts too
    caption = find_text(d, "Linux derived from", LIMIT, whole)
    press((caption[0] + DERIVED_BELOW_CAPTION[0], caption[1] + DERIVED_BELOW_CAPTION[1]))
    # Its list is open: its first entry, LiveCD_Standard_DER, is read (as one word, or as a few).
    wait_until(lambda: any("standard" in w[0].lower() for w in read_screen(d, whole)), "the derived list open", LIMIT,
               every=0)
    keys(d, "Return")
    p.shot("dialog-extra-filled")
    click_shown(d, "My Rescue", columns=whole)  # back in the name: Return saves
    keys(d, "Return")
    closed(EXTRA_DIALOG)
    no_boxes(p)
    xml = plain(p, "CFG/ZAM_EXT.xml")
    check('name="My Rescue" nameISO="rescue.iso"' in xml, "the new item: " + xml)
    check('derivata="LiveCD_Standard_DER"' in xml, "the derived entry: " + xml)
    check(re.search(r'ID="s-ex-Liv-0-\d+"', xml) is not None, "the identifier: " + xml)

    # The Extra page lists it; "Modify software" (popup entry 6) changes it.
    row = middle(show_page(main, "Extra", "My Rescue"))
    p.shot("extra-page")
    row_popup(p, main, row, "Modify software", 6, shot=None)
    d = dialog(p, EXTRA_DIALOG, "dialog-extra-modify")
    keys(d, "ctrl+a", "BackSpace")
    type_text("My Rescue 2")
    keys(d, "Return")
    closed(EXTRA_DIALOG)
    xml = plain(p, "CFG/ZAM_EXT.xml")
    check('name="My Rescue 2" nameISO="rescue.iso"' in xml and 'name="My Rescue"' not in xml,
          "the modified item: " + xml)

    # "Rename" (popup entry 4) writes the caption into the image store.
    row_popup(p, main, middle(find_text(main, "My Rescue 2", LIMIT)), "Modify software", 4, shot=None)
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
    row_popup(p, main, middle(find_text(main, "Rescue Renamed", LIMIT)), "Modify software", 7, shot=None)
    box = wait_window("^Remove Rescue Renamed$")
    keys(box, "alt+y")
    wait_until(lambda: "My Rescue" not in plain(p, "CFG/ZAM_EXT.xml"), "the item to leave the catalogue", 20)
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
    opened_menu(main, MENU_EXTRA, "Down", "Down", "Down", "Down", "Right")
    p.shot("extra-menu-items")
    keys(main, "Down", "Return")
    box = wait_window("^Remove Boot_my disk$")
    keys(box, "alt+y")
    wait_until(lambda: "Item_Menu_0" not in read(p, "CFG/extra.ini"), "the entry to be removed", 20)
    check(p.boxes() == [("Remove Boot_my disk", "Do you want to delete Boot_my disk?")], "boxes: %r" % p.boxes())

    # "Personal folders" > "Add personal folder".
    menu(main, MENU_EXTRA, "Down", "Down", "Down", "Down", "Down", "Right", "Return")
    chooser = wait_window("^Choose Extra folder$")
    painted(chooser)
    keys(chooser, "ctrl+l")
    type_text(folder + "/")
    keys(chooser, "Return")
    try:
        wait_until(lambda: "Personal_folder=" + folder in read(p, "CFG/extra.ini"), "the personal folder", 20)
    except Failure:
        raise Failure("the personal folder: " + read(p, "CFG/extra.ini"))
    opened_menu(main, MENU_EXTRA)
    p.shot("extra-menu-reset-enabled")
    keys(main, "Escape", "Escape")
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


def case_dialogs_useful_software(p):
    """Add under the useful-software list writes CFG/ZAM_SOF_my.xml."""
    main, geo = start(p)
    press(useful_software_add(main, "Useful software"))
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

    # (The proxy parameters have no menu entry: the Downloader menu keeps
    # them out of sight.)
    answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


# ---------------------------------------------------------------- the dialogs in Italian

ROW1 = "Rescue Disk"         # the second row of the Antivirus list (the page the window opens on)


def windows():
    return set(xdo("search", "--onlyvisible", "--name", ".").split())


def new_window(p, before, shot, timeout=20):
    """The window that has appeared since `before` (its title is translated,
    so it is not found by name); photographed once drawn."""
    w = wait_until(lambda: sorted(windows() - before), "a window for " + shot, timeout, every=0.1)[-1]
    painted(w)
    settled(w)
    p.shot(shot)
    return w


def gone(window, timeout=10):
    wait_until(lambda: window not in windows(), "the window %s to close" % window, timeout, every=0.1)


def open_and_close(p, shot, opener, *inside):
    """Opens a dialog with opener(), types `inside` into it, photographs it
    and closes it with Escape."""
    before = windows()
    opener()
    w = new_window(p, before, shot)
    if inside:
        keys(w, *inside)
        p.shot(shot + "-errors")
    keys(w, "Escape")
    gone(w)


def start_italian(p):
    with open(p.path("CFG/VELNO.ini"), "w") as f:
        f.write("[Settings]\nUEFI=GRUB2\nlanguage=it\n[Download]\nrepo=1\n")  # the system's wget
    p.start(env_extra={"VELNO_UNTRANSLATED": "1"})
    main = wait_window("^" + re.escape(TITLE) + "$")
    # The connectivity test answers from the loopback once the window is active.
    wait_until(lambda: "1 - Run ping command" in p.log(), "the connectivity test in the log")
    return main, geometry(main)


def exit_italian(p, main):
    keys(main, "F10", "Up", "Return")  # File > Esci
    keys(wait_window("^Esci$"), "alt+s")  # "_Sì"
    check(p.wait_exit() == 0, "exit status")


def row_popup(p, main, row, shows, downs=None, shot="it-row-popup"):
    """Right click on a row (the middle of its name) until the popup shows
    its entry `shows`: the popup, photographed (unless shot is None); Escape,
    or the entry `downs` places down."""
    for attempt in range(3):
        press(row, "3")
        try:
            find_text(main, shows, LIMIT)
            break
        except Failure:
            xdo("key", "Escape")  # the window's activation may close a popup that has just opened
    else:
        raise Failure("the popup does not show %r" % shows)
    if shot:
        p.shot(shot)
    if downs is None:
        before = screen_sum()
        xdo("key", "Escape")
        try:
            screen_changes(before, "the popup to close", 5)
        except Failure:
            pass  # the window's activation had closed it already
        return
    for _ in range(downs):
        xdo("key", "Down")
        time.sleep(0.15)
    xdo("key", "Return")


def case_language_italian_dialogs(p):
    """Stored Italian: the row popup of a catalogue tab and every catalogue
    dialog (Extra item, custom menu entry, useful software, the text-input
    dialog's modes, the personal folder's chooser) show no English caption,
    their error lines included."""
    main, geo = start_italian(p)
    row = middle(find_text(main, ROW1, LIMIT))
    row_popup(p, main, row, "Rinomina")
    open_and_close(p, "it-dialog-rename", lambda: row_popup(p, main, row, "Rinomina", 4, shot=None))
    open_and_close(p, "it-dialog-extra", lambda: menu(main, MENU_EXTRA, "Down", "Return"), "Return")
    open_and_close(p, "it-dialog-menu-item",
                   lambda: menu(main, MENU_EXTRA, "Down", "Down", "Down", "Down", "Right", "Return"),
                   "Tab", "ctrl+a", "BackSpace", "Return")
    open_and_close(p, "it-dialog-folder",
                   lambda: menu(main, MENU_EXTRA, "Down", "Down", "Down", "Down", "Down", "Right", "Return"))
    open_and_close(p, "it-dialog-timeout", lambda: menu(main, MENU_ISO, "Down", "Down", "Down", "Return"))
    open_and_close(p, "it-dialog-memory", lambda: menu(main, MENU_QEMU, "Up", "Right", "Up", "Up", "Return"))
    add = useful_software_add(main, "Software")
    # A right click on the empty Extra list opens no popup: there is nothing to wait for.
    press((add[0] - ADD_BELOW_CAPTION[0] + EXTRA_LIST_ABOVE_CAPTION[0],
           add[1] - ADD_BELOW_CAPTION[1] + EXTRA_LIST_ABOVE_CAPTION[1]), "3")
    time.sleep(0.7)
    p.shot("it-extra-popup")
    xdo("key", "Escape")
    time.sleep(0.3)  # no popup to close either
    open_and_close(p, "it-dialog-useful-software", lambda: press(add), "Return")
    check_all_italian(p)
    exit_italian(p, main)


def serve_links(p):
    """A loopback server holds a small file for every download link of the
    shipped catalogues, and the links lead there. Returns the server."""
    www = os.path.join(p.tmp, "www")
    os.makedirs(www)
    server = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                            "support", "http_fixture.py"), "--root", www],
                              stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline()
    check(line.startswith("PORT "), "the HTTP server did not start: " + line)
    base = "http://127.0.0.1:" + line.split()[1]
    for name in ["ZAM_AVR.xml", "ZAM_UTI.xml", "ZAM_LNX.xml", "ZAM_SOF.xml"]:
        xml = plain(p, "CFG/" + name)
        if not xml:
            continue
        for link in re.findall(r'LinkDownload">https?://[^/<]*velno\.example/([^<]+)<', xml):
            with open(os.path.join(www, os.path.basename(link)), "wb") as f:
                f.truncate(2 * 1024 * 1024)  # a file of 1 MiB or less counts as a missing one
        xml = re.sub(r"https?://[^/\"<]*velno\.example", base, xml)
        src = os.path.join(p.tmp, "plain-" + name)
        with open(src, "w") as f:
            f.write(xml.replace("><", ">\n<"))  # one element a line, as the shipped files are enciphered
        subprocess.run([CIPHER, "encipher-file", "data", src, p.path("CFG/" + name)], check=True)
    return server


def case_language_italian_downloads(p):
    """Stored Italian: the download page's popup and dialogs (the ISO folder,
    saving and loading the list, the link check) show no English caption."""
    server = serve_links(p)
    try:
        main, geo = start_italian(p)
        row_popup(p, main, middle(find_text(main, ROW1, LIMIT)), "Rinomina", 1, shot=None)  # Download: queued
        keys(wait_window("^VELNO$"), "Return")
        wait_until(lambda: os.path.exists(p.path("CFG/d_list.xml")), "the row queued (CFG/d_list.xml)", 20)
        # The window shows the report page once the row is queued: its page, drawn.
        settled(main)
        show_page(main, "Download", "Scaricamenti simultanei", report="Resoconto")
        queued = middle(find_text(main, ROW1, LIMIT))  # the queue's first row
        row_popup(p, main, queued, "Sposta in su", shot="it-queue-popup")
        open_and_close(p, "it-dialog-iso-folder", lambda: menu(main, MENU_DOWNLOADER, "Down", "Return"))
        open_and_close(p, "it-dialog-save-list", lambda: menu(main, MENU_DOWNLOADER, "Up", "Up", "Return"))
        open_and_close(p, "it-dialog-load-list", lambda: menu(main, MENU_DOWNLOADER, "Up", "Return"))
        before = windows()
        menu(main, MENU_DOWNLOADER, "Down", "Down", "Down", "Return")  # Verify all link
        w = new_window(p, before, "it-dialog-verify-link")
        wait_until(lambda: not os.path.exists(p.path("tools/check.txt")) and
                   os.path.exists(p.path("verifica_link.txt")), "the end of the link check", 60)
        settled(w)
        p.shot("it-verify-link-end")
        keys(w, "Return")  # its button, once the check has finished
        gone(w)
        check_all_italian(p)
        exit_italian(p, main)
    finally:
        server.terminate()
        server.wait()


def main():
    global CIPHER
    ap = argparse.ArgumentParser()
    ap.add_argument("--program-dir", required=True)
    ap.add_argument("--case", required=True)
    ap.add_argument("--cipher-tool", required=True)
    ap.add_argument("--shots", default="")
    a = ap.parse_args()
    CIPHER = a.cipher_tool
    return run_case(a.program_dir, a.shots, a.case, globals()["case_" + a.case],
                    on_failure=lambda p: p.shot(a.case + "-failure"))


if __name__ == "__main__":
    sys.exit(main())
