#!/usr/bin/env python3
"""Start-up with a large catalogue: the time from starting VELNO to its main
window being shown, with the shipped catalogues and with 5,000 generated items
(1,250 in each of the Antivirus, Utility and Linux catalogues and the Extra
list), medians of alternating runs. Prints both and their ratio (goal: at most
1.5). Run under Xvfb:

    xvfb-run -a -s "-screen 0 1024x768x24" bench/start/start_bench.py \
        --program-dir build/VELNO --cipher-tool build/tools/velno-cipher [--runs 11]
"""
import argparse
import ctypes
import ctypes.util
import os
import shutil
import statistics
import subprocess
import tempfile
import time

TITLE = "VELNO 4.0.0"
PER_LIST = 1250
DATE = "2024-05-01-10:30"


def enc_text(tool, text):
    return subprocess.run([tool, "encipher-text", "data", text], check=True, capture_output=True,
                          text=True).stdout.strip()


def write_catalogue(tool, path, root, prefix, rules):
    lines = ['<?xml version="1.0" encoding="utf-8"?>', f'<{root} date="{DATE}">']
    for n in range(PER_LIST):
        ident = f"s-{prefix}-{n:05d}-01"
        lines.append(f'  <software ID="{ident}" derivata="Rescue_Kernel_DER" disp="ui" name="{prefix} item {n}" '
                     f'nameISO="{prefix}-{n}-*.iso" supporto="wl" version="1.{n % 10}">')
        lines.append("    <regole>")
        for name, value in rules:
            lines.append(f'      <regola name="{name}">{value}</regola>')
        lines.append("    </regole>")
        lines.append("    <infos>")
        lines.append(f"      <info name=\"TextHelp\">Generated item {n} for the start-up benchmark</info>")
        lines.append(f"      <info name=\"LinkDownload\">http://downloads.velno.example/{prefix}-{n}-1.iso</info>")
        lines.append(f"      <info name=\"Categoria\">Group {n % 17}</info>")
        lines.append("    </infos>")
        lines.append("  </software>")
    lines.append(f"</{root}>")
    plain = path + ".plain"
    with open(plain, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    subprocess.run([tool, "encipher-file", "data", plain, path], check=True)
    os.remove(plain)


def make_folder(source, tool, large):
    tmp = tempfile.mkdtemp(prefix="velno-start-bench-")
    pf = os.path.join(tmp, "VELNO")
    shutil.copytree(source, pf, symlinks=True)
    with open(os.path.join(pf, "CFG/VELNO.ini"), "w") as f:
        f.write("[Settings]\nUEFI=GRUB2\n")
    if large:
        rules = [("DirEstrazione", enc_text(tool, "benchdir")), ("Uninstall", enc_text(tool, "DirEstrazione"))]
        for name, root, prefix in (("ZAM_AVR.xml", "antivirus", "av"), ("ZAM_UTI.xml", "utility", "ut"),
                                   ("ZAM_LNX.xml", "linux", "lnx"), ("ZAM_EXT.xml", "extra", "ext")):
            write_catalogue(tool, os.path.join(pf, "CFG", name), root, prefix, rules)
    return tmp, pf


class WindowWatch:
    """Polls the X server's window list every POLL seconds through Xlib itself
    (a run of xdotool per poll costs tens of milliseconds, and its --sync waits
    half a second between looks): the moment a top-level window of the title
    is viewable is known to within a few milliseconds."""

    POLL = 0.002
    IS_VIEWABLE = 2

    class Attributes(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                    ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                    ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                    ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                    ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                    ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                    ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                    ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                    ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]

    def __init__(self):
        x = ctypes.CDLL(ctypes.util.find_library("X11"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(self.Attributes)]
        x.XFree.argtypes = [ctypes.c_void_p]
        # A window that goes away between two calls is no error worth ending on.
        self._handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x.XSetErrorHandler(self._handler)
        self.x = x
        self.display = x.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("no X display: run under xvfb-run")
        self.root = x.XDefaultRootWindow(self.display)

    def _children(self, window):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.display, window, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(count)):
            return []
        out = [children[i] for i in range(count.value)]
        if children:
            self.x.XFree(children)
        return out

    def _shown(self, window, title):
        name = ctypes.c_char_p()
        if not self.x.XFetchName(self.display, window, ctypes.byref(name)) or not name.value:
            return False
        matches = name.value.decode("utf-8", "replace") == title
        self.x.XFree(name)
        attributes = self.Attributes()
        return (matches and self.x.XGetWindowAttributes(self.display, window, ctypes.byref(attributes)) != 0
                and attributes.map_state == self.IS_VIEWABLE)

    def shown(self, title):
        # Without a window manager the program's windows are children of the
        # root; with one, they sit one level further down.
        return any(self._shown(top, title) or any(self._shown(c, title) for c in self._children(top))
                   for top in self._children(self.root))

    def wait_for(self, title, timeout):
        """The monotonic time at which a viewable window of the title was first seen."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            now = time.monotonic()
            if self.shown(title):
                return now
            time.sleep(self.POLL)
        raise TimeoutError(f"no window {title!r} within {timeout} s")

    def wait_gone(self, title, timeout):
        """Waits until the window of an ended run has left the server."""
        end = time.monotonic() + timeout
        while self.shown(title):
            if time.monotonic() > end:
                raise TimeoutError(f"the window {title!r} stays after its program ended")
            time.sleep(self.POLL)


def start_time(watch, pf):
    env = dict(os.environ, VELNO_WEB_ROOT="http://127.0.0.1:9", VELNO_PING_HOST="127.0.0.1")
    env.pop("LANG", None)
    watch.wait_gone(TITLE, 10)
    begin = time.monotonic()
    proc = subprocess.Popen([os.path.join(pf, "VELNO")], cwd=pf, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return watch.wait_for(TITLE, 60) - begin
    finally:
        proc.kill()
        proc.wait()


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--program-dir", required=True)
    a.add_argument("--cipher-tool", required=True)
    # Single starts of one folder fall on two levels some 50 ms apart on this
    # machine; five runs let the median land on either.
    a.add_argument("--runs", type=int, default=11)
    args = a.parse_args()
    folders = [make_folder(args.program_dir, args.cipher_tool, large) for large in (False, True)]
    try:
        watch = WindowWatch()
        for _, pf in folders:
            start_time(watch, pf)  # warm the page cache
        times = ([], [])
        for run in range(args.runs):
            # Each goes first in turn.
            for i in ((0, 1) if run % 2 == 0 else (1, 0)):
                times[i].append(start_time(watch, folders[i][1]))
        shipped, large = statistics.median(times[0]), statistics.median(times[1])
        print(f"start with the shipped catalogues: {shipped:.3f} s (runs: {', '.join(f'{t:.3f}' for t in times[0])})")
        print(f"start with 5,000 items:            {large:.3f} s (runs: {', '.join(f'{t:.3f}' for t in times[1])})")
        print(f"ratio: {large / shipped:.2f} (goal: at most 1.5)")
    finally:
        for tmp, _ in folders:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
