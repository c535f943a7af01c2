#!/usr/bin/env python3
"""Follows every boot menu of a drive's FAT32 partition, of an ISO image or
of a plain folder, and looks up every file that a menu entry names.

From syslinux.cfg (or isolinux.cfg) it follows CONFIG, INCLUDE and the menu
files a menu module (menu.c32, vesamenu.c32) is given, and looks up each
KERNEL, LINUX, INITRD, COM32, CONFIG and APPEND initrd= file. From the GRUB2
main menu (boot/grub/grub.cfg) it follows configfile and source and looks
up each linux, initrd, chainloader, configfile, source and loopback file.
Paths behind a GRUB `if [ -f ... ]` or `[ -e ... ]` test are not required.
Every GRUB file followed must also pass grub-script-check.
Names compare as FAT compares them: letter case does not matter.

Used as a module (follow(volume)) or from the command line:
  menu_follow.py --fat IMAGE[@@OFFSET] | --iso IMAGE | --dir FOLDER
which prints what it followed and every path that does not resolve, and
exits 1 when one does not.
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

# ---- the volumes: a listing of every file and a way to read one ------------


class Volume:
    """Files by their case-folded path ("/a/b.cfg" -> the path as stored)."""

    def __init__(self, paths, reader, name):
        self.files = {}
        self.dirs = {"/"}
        for p in paths:
            p = "/" + p.strip("/")
            self.files[p.lower()] = p
            parent = p.rsplit("/", 1)[0]
            while parent:
                self.dirs.add(parent.lower())
                parent = parent.rsplit("/", 1)[0]
        self._reader = reader
        self.name = name

    def exists(self, path):
        return path.lower() in self.files

    def read(self, path):
        return self._reader(self.files[path.lower()])


def fat_volume(spec):
    """A FAT partition through mtools: IMAGE or IMAGE@@OFFSET."""
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    out = subprocess.run(["mdir", "-/", "-b", "-i", spec, "::/"], capture_output=True, text=True, env=env,
                         check=True).stdout
    paths = [line[3:] for line in out.splitlines() if line.startswith("::/") and not line.endswith("/")]

    def read(path):
        return subprocess.run(["mtype", "-i", spec, "::" + path], capture_output=True, env=env,
                              check=True).stdout.decode("latin-1")
    return Volume(paths, read, spec)


def iso_volume(image):
    """An ISO image through isoinfo, by its Rock Ridge names (Joliet when it has none)."""
    ext = "-R"
    if "Rock Ridge signatures" not in subprocess.run(["isoinfo", "-d", "-i", image], capture_output=True,
                                                     text=True).stdout:
        ext = "-J"
    out = subprocess.run(["isoinfo", ext, "-f", "-i", image], capture_output=True, text=True, check=True).stdout
    listed = [line.strip() for line in out.splitlines() if line.strip()]
    # A folder shows up as the prefix of another entry.
    prefixes = {p.rsplit("/", 1)[0] for p in listed}
    paths = [p for p in listed if p not in prefixes]

    def read(path):
        return subprocess.run(["isoinfo", ext, "-i", image, "-x", path], capture_output=True,
                              check=True).stdout.decode("latin-1")
    return Volume(paths, read, image)


def dir_volume(folder):
    paths = []
    for top, _, files in os.walk(folder):
        for f in files:
            paths.append(os.path.relpath(os.path.join(top, f), folder).replace(os.sep, "/"))

    def read(path):
        with open(os.path.join(folder, path.lstrip("/")), "rb") as f:
            return f.read().decode("latin-1")
    return Volume(paths, read, folder)


# ---- the walk ---------------------------------------------------------------


class Walk:
    def __init__(self, volume):
        self.volume = volume
        self.followed = []     # menu files read, in order
        self.found = []        # (menu, kind, path) looked up and present
        self.guarded = []      # (menu, kind, path) behind an existence test
        self.missing = []      # (menu, kind, path) that do not resolve
        self._seen = set()

    def need(self, menu, kind, path):
        rec = (menu, kind, path)
        if self.volume.exists(path):
            self.found.append(rec)
            return True
        self.missing.append(rec)
        return False

    def report(self, out=sys.stdout):
        print("followed %d menu files on %s:" % (len(self.followed), self.volume.name), file=out)
        for m in self.followed:
            print("  " + m, file=out)
        print("%d named files found, %d behind an existence test" % (len(self.found), len(self.guarded)),
              file=out)
        for menu, kind, path in self.missing:
            print("NOT FOUND: %s (%s in %s)" % (path, kind, menu), file=out)

    def problems(self):
        return ["%s (%s in %s)" % (path, kind, menu) for menu, kind, path in self.missing]


def norm(path, cwd="/"):
    """A path made absolute against cwd, backslashes as slashes, no "." or ".." pieces."""
    path = path.replace("\\", "/")
    if not path.startswith("/"):
        path = cwd.rstrip("/") + "/" + path
    parts = []
    for piece in path.split("/"):
        if piece in ("", "."):
            continue
        if piece == "..":
            if parts:
                parts.pop()
            continue
        parts.append(piece)
    return "/" + "/".join(parts)


# ---- syslinux ---------------------------------------------------------------

MENU_MODULES = {"menu.c32", "vesamenu.c32"}


LEGACY_MAP = re.compile(r"(?:^|[ ;\"])map(?: +--\S+)* +(/[^ ;\"]+) +\(hd32\)")


class SyslinuxState:
    def __init__(self, cwd):
        self.cwd = cwd
        self.path = []  # PATH directive folders


def syslinux_lookup(walk, menu, state, kind, name):
    """A file a syslinux line names: from the working folder, or a module from the PATH folders."""
    first = norm(name, state.cwd)
    if walk.volume.exists(first) or name.replace("\\", "/").startswith("/"):
        return walk.need(menu, kind, first) and first
    for folder in state.path:
        candidate = norm(name, folder)
        if walk.volume.exists(candidate):
            return walk.need(menu, kind, candidate) and candidate
    return walk.need(menu, kind, first) and first


def follow_syslinux(walk, path, state):
    path = walk.volume.files[path.lower()]
    key = ("syslinux", path.lower())
    if key in walk._seen:
        return
    walk._seen.add(key)
    walk.followed.append(path)
    kernel = None  # the file the current entry loads
    help_text = False  # between TEXT HELP and ENDTEXT every line is text
    for raw in walk.volume.read(path).splitlines():
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        words = line.split()
        key_word = words[0].lower()
        if help_text:
            help_text = key_word != "endtext"
            continue
        if key_word == "text" and len(words) > 1 and words[1].lower() == "help":
            help_text = True
            continue
        rest = line[len(words[0]):].strip()
        if key_word == "menu" and len(words) > 1 and words[1].lower() == "include":
            key_word, rest = "include", line.split(None, 2)[2] if len(words) > 2 else ""
            words = ["include"] + rest.split()
        if key_word == "label":
            kernel = None
        elif key_word == "path":
            state.path = [norm(p, state.cwd) for p in re.split(r"[:;\s]+", rest) if p]
        elif key_word in ("kernel", "linux", "com32") and len(words) > 1:
            found = syslinux_lookup(walk, path, state, key_word.upper(), words[1])
            kernel = found or norm(words[1], state.cwd)
            if found and found.lower().endswith(".cfg") and key_word == "kernel":
                follow_syslinux(walk, found, state)
        elif key_word == "initrd" and len(words) > 1:
            for f in words[1].split(","):
                if f:
                    syslinux_lookup(walk, path, state, "INITRD", f)
        elif key_word == "config" and len(words) > 1:
            found = syslinux_lookup(walk, path, state, "CONFIG", words[1])
            if found:
                cwd = norm(words[2], state.cwd) if len(words) > 2 else found.rsplit("/", 1)[0] or "/"
                follow_syslinux(walk, found, SyslinuxState(cwd))
        elif key_word == "include" and len(words) > 1:
            found = syslinux_lookup(walk, path, state, "INCLUDE", words[1])
            if found:
                follow_syslinux(walk, found, state)
        elif key_word == "append":
            args = words[1:]
            for a in args:
                if a.lower().startswith("initrd="):
                    for f in a[len("initrd="):].split(","):
                        if f:
                            syslinux_lookup(walk, path, state, "APPEND initrd=", f)
            # The legacy menu loader's commands: an image of the volume mapped as (hd32) is what it starts.
            if kernel and os.path.basename(kernel).lower() == "grub.exe":
                for m in LEGACY_MAP.finditer(rest):
                    syslinux_lookup(walk, path, state, "APPEND map (hd32)", m.group(1))
            if kernel and os.path.basename(kernel).lower() in MENU_MODULES:
                for a in args:
                    if "=" in a or a.startswith("-"):
                        continue
                    found = syslinux_lookup(walk, path, state, "menu file", a)
                    if found:
                        follow_syslinux(walk, found, state)


# ---- GRUB2 ------------------------------------------------------------------

GRUB_FILES = {"linux": "linux", "linux16": "linux", "linuxefi": "linux", "initrd": "initrd",
              "initrd16": "initrd", "initrdefi": "initrd", "chainloader": "chainloader",
              "configfile": "configfile", "source": "source", "loopback": "loopback"}
EXISTENCE_TEST = re.compile(r"\[\s+(!\s+)?-[fe]\s")


def grub_words(line):
    try:
        return shlex.split(line, comments=True, posix=True)
    except ValueError:
        return line.split()


def expand(word, variables):
    def sub(m):
        return variables.get(m.group(1) or m.group(2), m.group(0))
    return re.sub(r"\$\{(\w+)\}|\$(\w+)", sub, word)


def grub_syntax_error(text):
    """grub-script-check's complaint about a GRUB file's text; None when it passes (or is not here)."""
    if not shutil.which("grub-script-check"):
        return None
    with tempfile.NamedTemporaryFile("w", suffix=".cfg", encoding="latin-1") as f:
        f.write(text)
        f.flush()
        r = subprocess.run(["grub-script-check", f.name], capture_output=True, text=True)
    return None if r.returncode == 0 else (r.stdout + r.stderr).strip() or "exit %d" % r.returncode


def follow_grub(walk, path, variables):
    key = ("grub", path.lower())
    if key in walk._seen:
        return
    walk._seen.add(key)
    walk.followed.append(path)
    text = walk.volume.read(path)
    error = grub_syntax_error(text)
    if error:
        walk.missing.append((path, "grub-script-check", error))
    guards = []  # one flag per open if: does its condition test a file's existence?
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        words = grub_words(line)
        if not words:
            continue
        first = words[0]
        if first in ("if", "elif"):
            if first == "elif" and guards:
                guards.pop()
            guards.append(bool(EXISTENCE_TEST.search(line)))
            continue
        if first == "fi" and guards:
            guards.pop()
            continue
        if first == "else" and guards:
            # The else branch of an existence test runs when the file is not there.
            guards[-1] = False
            continue
        if first == "set" and len(words) > 1 and "=" in words[1]:
            name, value = words[1].split("=", 1)
            variables[name] = expand(value, variables)
            continue
        kind = GRUB_FILES.get(first)
        if not kind:
            continue
        args = [a for a in words[1:] if not a.startswith("-")]
        if kind == "loopback":
            args = args[1:2]  # loopback DEVICE FILE
        elif kind in ("linux", "chainloader", "configfile", "source"):
            args = args[:1]
        for arg in args:
            target = expand(arg, variables)
            if target.startswith("+"):
                continue  # a block list: chainloader +1
            device = re.match(r"^\(([^)]*)\)(.*)$", target)
            if device:
                if device.group(1) not in ("$root", "${root}", variables.get("root", "\0")):
                    continue  # another device (a loop device, a disk): not on this volume
                target = device.group(2)
            if "$" in target:
                walk.missing.append((path, kind + " (unexpanded)", target))
                continue
            if not target.startswith("/") or "\\" in target:
                # GRUB answers both with "invalid file name" or "file not found".
                walk.missing.append((path, kind + " (not a GRUB path)", target))
                continue
            target = norm(target)
            if any(guards):
                walk.guarded.append((path, kind, target))
                continue
            if walk.need(path, kind, target) and kind in ("configfile", "source"):
                follow_grub(walk, walk.volume.files[target.lower()], dict(variables))


# ---- the whole volume -------------------------------------------------------


def follow(volume, syslinux_main=None, grub_main="/boot/grub/grub.cfg", want_grub=True):
    """Follows the volume's menus; returns the Walk. The syslinux main menu is
    /syslinux.cfg, /isolinux.cfg or the first of syslinux's own places."""
    walk = Walk(volume)
    if syslinux_main is None:
        for candidate in ["/syslinux.cfg", "/isolinux.cfg", "/boot/syslinux/syslinux.cfg",
                          "/syslinux/syslinux.cfg", "/isolinux/isolinux.cfg", "/boot/isolinux/isolinux.cfg"]:
            if volume.exists(candidate):
                syslinux_main = candidate
                break
    if syslinux_main and volume.exists(syslinux_main):
        real = volume.files[syslinux_main.lower()]
        follow_syslinux(walk, real, SyslinuxState(real.rsplit("/", 1)[0] or "/"))
    else:
        walk.missing.append(("(volume)", "syslinux main menu", syslinux_main or "/syslinux.cfg"))
    if want_grub:
        if volume.exists(grub_main):
            follow_grub(walk, volume.files[grub_main.lower()], {})
        else:
            walk.missing.append(("(volume)", "GRUB2 main menu", grub_main))
    return walk


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    g = ap.add_mutually_exclusive_group(required=True)
    g.add_argument("--fat", help="a FAT image, IMAGE or IMAGE@@OFFSET")
    g.add_argument("--iso", help="an ISO image")
    g.add_argument("--dir", help="a folder")
    ap.add_argument("--no-grub", action="store_true", help="no GRUB2 main menu expected")
    a = ap.parse_args(argv)
    volume = fat_volume(a.fat) if a.fat else iso_volume(a.iso) if a.iso else dir_volume(a.dir)
    walk = follow(volume, want_grub=not a.no_grub)
    walk.report()
    return 1 if walk.missing else 0


if __name__ == "__main__":
    sys.exit(main())
