#!/usr/bin/env python3
"""The whole road, as a user takes it: the real VELNO binary under Xvfb, a
fresh program folder holding the small real catalogue of
tests/fixtures/road/ (memtest86+, the GRUB rescue CD through memdisk, a
Linux installer image, an Extra image, a personal folder), whose download
links point at the loopback HTTP fixture; the drive world of
run_e2e_drives.py with a FAT32 loop-device drive whose boot record carries a
partition table but no boot code, and whose label, as on most sticks, does
not hold "VELNO" until Format USB gives it that label, which the drive box and
Create USB then read from the file system.

The road:
 1. the agreement of a first start; the tabs show the fixture items (each is
    queued or assigned from the first row of its tab);
 2. two images downloaded through the tabs' Download command and the
    Downloader page's START, the third assigned through the open dialog; the
    four items ticked;
 3. the drive found and formatted; the UEFI menu option is on (the first
    start's default); Create USB ends with "USB Built!"; the Report page then
    shows the starts of its lines (read from a screenshot with tesseract);
 4. under SeaBIOS the drive's menus reach memtest86+ (its banner), the rescue
    CD's GRUB through memdisk and the installer's kernel ("Run /init" on the
    serial line); the two Extra images, whose names hold blanks, start from the
    Extra menu (the rescue CD through memdisk, shows "GNU GRUB"; the one of
    the "GRUB" boot mode through the legacy menu loader, says who it is);
    under OVMF GRUB2's menu lists the categories with UEFI entries and boots
    memtest86+'s EFI program;
 5. the rescue CD removed through its tab (a double click on its row marked
    as on the drive): its report lines, the row's mark gone once the drive is
    read again, the window's end of the removal once; Update menu; the item
    gone from the drive and its FAT32 partition, the drive boots to menus
    without it; fsck.vfat -n finds it clean at the end;
 6. Create ISO to a path with a blank; the image boots under SeaBIOS to its
    graphic menu (read as a 640x480 screen; a screendump is kept) and through
    the menu's hot keys into memtest86+ (on the serial line), and from its
    Extra menu into both Extra images;
 7. every menu of the drive (after Create USB and after the removal) and of
    the image, from syslinux.cfg/isolinux.cfg and from GRUB2's main menu, is
    followed, and every file that an entry names is there (menu_follow.py);
 8. the saved report and the daily log tell the same story after each job,
    and the message boxes of the whole road are the expected questions and
    the one "USB Built!".
Screenshots of the window and screendumps of the machines go to --shots.
The drive's copy booted under SeaBIOS carries syslinux's text-mode menu
module under the graphic one's name, so that its menus are read as text.

In the drive world a tmpfs under the device's name stands in for the vfat
driver this kernel lacks. As a file system would, it keeps its files from one
mount to the next (an unmount saves them, a mount of the same volume brings
them back; a new file system, as mkfs.vfat makes, starts empty), so that the
relabel and the second mount of Create USB keep what the job wrote. Two small joins keep the stand-in honest: the
files that syslinux writes onto the device also appear in the mounted view
(as the vfat driver would show them), and after the program has written the
drive, its mounted tree is copied onto the FAT32 partition with mtools
before the disk is booted. The boot record, the active mark, ldlinux.sys and
the file system itself are the program's own work on the device.

Usage: run_e2e_road.py --program-dir DIR --cipher-tool EXE --source-dir DIR [--shots DIR]
"""
import argparse
import filecmp
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "road"))
import bootlib  # noqa: E402
import make_road_fixture as fx  # noqa: E402
import menu_follow  # noqa: E402
import run_e2e as h  # noqa: E402
bootlib.ALLOWED = h.allowed  # the QEMU waits are cut to the test's limit too
import run_e2e_drives as d  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "downloads"))
import download_e2e as dl  # noqa: E402

from run_e2e import Failure, check, keys, wait_window, xdo  # noqa: E402

CIPHER = None
SOURCE = None
MAIN = d.MAIN
DRIVE_MB = 256

# The widgets of the main window are found by what they show (the screen read
# with tesseract): the page buttons of its left column by their captions, a row
# by its item's name, its check box just left of that name.
PAGE_BUTTONS = h.PAGE_BUTTONS
CHECK_BEFORE_NAME = 14      # a row's check box sits in its name's cell, just left of the name
LIST_X = (75, 700)  # the list's left and right edges (window coordinates), where a row's pixels are read
# The first row of each page the road uses, as the list shows it.
ROW0 = {"Antivirus": "GRUB Rescue CD", "Utility": "Memtest86+", "Linux": "Netboot Installer"}
EXTRA_ROWS = ["Extra Rescue", "Extra Grub Mode"]
LIMIT = 90  # one reading of the screen takes seconds on a loaded machine

# The namespace of the drive world, with room for the road's images and an
# `env` wrapper (sudo's path finds /usr/local/sbin first) that shows the files
# syslinux writes onto the device in the mounted view too.
ENV_WRAPPER = r"""
cat > /usr/local/sbin/env <<'EOF'
#!/bin/sh
case "$*" in
  *syslinux*" -d /"*)
    dir=; prev=; for a; do [ "$prev" = "-d" ] && dir=$a; prev=$a; done
    for dev; do :; done
    mp=$(awk -v d="$dev" '$1 == d { print $2; exit }' /proc/mounts)
    # The folder the program made in the mounted view exists on the device too.
    [ -n "$mp" ] && [ -d "$mp$dir" ] && MTOOLS_SKIP_CHECK=1 mmd -D s -i "$dev" "::$dir" 2>/dev/null
    /usr/bin/env "$@"; rc=$?
    if [ -n "$mp" ]; then
      mkdir -p "$mp$dir"
      MTOOLS_SKIP_CHECK=1 mcopy -o -i "$dev" "::$dir/ldlinux.sys" "::$dir/ldlinux.c32" "$mp$dir/"
    fi
    exit $rc ;;
esac
exec /usr/bin/env "$@"
EOF
chmod 755 /usr/local/sbin/env
exec "$@"
"""
# The vfat stand-in's files last across mounts: umount saves them by the volume's serial number, and a
# mount of that volume brings them back (a new file system has a new serial number and starts empty).
KEEPING_MOUNTS = r"""
cat > /usr/local/sbin/mount <<EOF
#!/bin/sh
echo "\$*" >> $W/mount.calls
[ "\$1" = "-o" ] || exit 32
[ -b "\$3" ] || exit 32
/usr/bin/mount -t tmpfs -o size=SIZE "\$3" "\$4" || exit 32
store="$W/volume-\$(blkid -c /dev/null -s UUID -o value "\$3")"
if [ -d "\$store" ]; then cp -a "\$store/." "\$4/"; fi
EOF
cat > /usr/local/sbin/umount <<EOF
#!/bin/sh
for point; do :; done
dev=\$(awk -v p="\$point" '\$2 == p { print \$1; exit }' /proc/mounts)
if [ -b "\$dev" ]; then
  store="$W/volume-\$(blkid -c /dev/null -s UUID -o value "\$dev")"
  rm -rf "\$store" && mkdir -p "\$store" && cp -a "\$point/." "\$store/"
fi
exec /usr/bin/umount "\$@"
EOF
chmod 755 /usr/local/sbin/mount /usr/local/sbin/umount
""".replace("SIZE", "%dm" % DRIVE_MB)
NAMESPACE_SETUP = (d.NAMESPACE_SETUP.replace("size=16m", "size=%dm" % DRIVE_MB)
                   .replace('exec "$@"\n', KEEPING_MOUNTS + ENV_WRAPPER))
# The label of the road's drive before Format USB: without "VELNO".
LABEL = "STICK"


class RoadProgram(d.DriveProgram):
    """A fresh program folder with the road's catalogue, its loopback server and drive."""

    def __init__(self, source, shots):
        super().__init__(source, shots)
        self.www = os.path.join(self.tmp, "www")
        self.images = os.path.join(self.tmp, "images")
        self.server = None
        self.base = "http://127.0.0.1:9"

    def serve(self, rate):
        self.server = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "tests/support/http_fixture.py"), "--root", self.www,
             "--rate", str(rate), "--log", os.path.join(self.tmp, "requests.jsonl")],
            stdout=subprocess.PIPE, text=True)
        line = self.server.stdout.readline()
        check(line.startswith("PORT "), "the HTTP server did not start: " + line)
        self.base = "http://127.0.0.1:" + line.split()[1]

    def start_in(self, prefix, *args):
        env = h.program_env(self.tmp, self.base, path_first=self.bin)
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen([*prefix, self.path("VELNO"), *args], cwd=self.pf, env=env,
                                     stdout=subprocess.DEVNULL, stderr=self.err)

    def plain(self, rel):
        path = self.path(rel)
        if not os.path.exists(path):
            return ""
        r = subprocess.run([CIPHER, "decipher-file", "data", path], capture_output=True, text=True)
        return r.stdout if r.returncode == 0 else ""

    def drive(self):
        """The drive's mount point as the program sees it (a remount may move it to /mnt/VELNO1)."""
        point = "/mnt/VELNO"
        for line in d.read("/proc/%d/mounts" % self.proc.pid).splitlines():
            fields = line.split()
            if len(fields) > 1 and fields[0] == "/dev/sdz1" and fields[1].startswith("/mnt/"):
                point = fields[1]
        return "/proc/%d/root%s" % (self.proc.pid, point)

    def close(self):
        if self.server:
            self.server.terminate()
            self.server.wait()
        super().close()


def geometry(main):
    m = re.search(r"Position: (\d+),(\d+).*Geometry: (\d+)x(\d+)", xdo("getwindowgeometry", main), re.S)
    check(m is not None, "window geometry")
    return tuple(map(int, m.groups()))


def press(point, button="1"):
    """A click at a place of the screen; the caller waits for what it brings."""
    xdo("mousemove", "--sync", str(int(point[0])), str(int(point[1])))
    xdo("click", button)


def middle(box):
    left, top, width, height = box
    return (left + width // 2, top + height // 2)


def row_name(main, name, timeout=None):
    """The middle of the row's name, once the list shows it."""
    return middle(h.find_text(main, name, timeout or LIMIT, LIST_X))


def check_box(name_box):
    """The check box of the row whose name the screen shows there: left of the name."""
    left, top, _, height = name_box
    return (left - CHECK_BEFORE_NAME, top + height // 2)


def show_page(main, page, shows, columns=LIST_X):
    """The page button of the left column that shows `page`, then the page's own text `shows`. While
    downloads wait, the Download button's caption is unreadable (lime): it is the button between
    those of Extra and Report."""
    if page == "Download":
        extra, report = h.find_texts(main, ["Extra", "Report"], LIMIT, columns=PAGE_BUTTONS).values()
        press((middle(report)[0], (middle(extra)[1] + middle(report)[1]) // 2))
    else:
        press(middle(h.find_text(main, page, LIMIT, PAGE_BUTTONS)))
    return h.find_text(main, shows, LIMIT, columns)


def popup_entry(main, page, downs):
    """Right click on the first row of the page, once it shows it, then the entry `downs` places
    down, once the popup shows its entries."""
    row = row_name(main, ROW0[page])
    for attempt in range(3):
        press(row, "3")
        try:
            h.find_text(main, "Search ISO", LIMIT)
            break
        except Failure:
            xdo("key", "Escape")  # the window's activation may close a popup that has just opened
    else:
        raise Failure("the popup of %s does not show its entries" % ROW0[page])
    for _ in range(downs):
        xdo("key", "Down")
        time.sleep(0.2)
    xdo("key", "Return")


def selected(p):
    return re.findall(r'<software ID="([^"]+)"', p.plain("CFG/charger.xml"))


def tick(p, main, page, name, item):
    """Tick the row of a page that shows `name`. A click that changed nothing (the list was built
    anew meanwhile) is made again."""
    before = selected(p)
    for _ in range(3):
        press(check_box(show_page(main, page, name)))
        try:
            h.wait_until(lambda: item in selected(p), item + " selected", 10)
            return
        except Failure:
            check(selected(p) == before, "ticking %s changed the selection: %r" % (item, selected(p)))
    raise Failure("%s not selected: %r" % (item, selected(p)))


def new_boxes(p, seen):
    return p.boxes()[seen:]


def make_drive(p):
    """A disk image with one FAT32 partition (label STICK) on a loop device: a partition table,
    no boot code, no active mark, as many sticks come."""
    img = os.path.join(p.tmp, "usb.img")
    subprocess.run(["truncate", "-s", "%dM" % DRIVE_MB, img], check=True)
    subprocess.run(["sfdisk", "-q", img], input="label: dos\nstart=2048, type=c\n", text=True, check=True)
    loop = subprocess.run(["losetup", "-fP", "--show", img], capture_output=True, text=True,
                          check=True).stdout.strip()
    p.loops.append(loop)
    subprocess.run(["partx", "-a", loop], check=False, stderr=subprocess.DEVNULL)
    part = loop + "p1"
    h.wait_until(lambda: os.path.exists(part), part, 10)
    subprocess.run(["mkfs.vfat", "-F", "32", "-n", LABEL, part], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(img, "rb") as f:
        check(f.read(440) == bytes(440), "the new drive has boot code")
    uuid = subprocess.run(["blkid", "-c", "/dev/null", "-s", "UUID", "-o", "value", part],
                          capture_output=True, text=True).stdout.strip()

    def dev(node):
        with open("/sys/class/block/%s/dev" % os.path.basename(node)) as f:
            return f.read().strip().replace(":", " ")

    return img, part, {"DISK_DEV": dev(loop), "PART_DEV": dev(part), "LABEL": LABEL, "UUID": uuid}


# ---------------------------------------------------------------- the road

def step1_fresh_start(p):
    """A fresh program folder with the road's catalogue; the agreement; the main window."""
    check("size=%dm" % DRIVE_MB in NAMESPACE_SETUP and "/usr/local/sbin/env" in NAMESPACE_SETUP
          and NAMESPACE_SETUP.index("/usr/local/sbin/umount") > NAMESPACE_SETUP.index("cat > /usr/local/sbin/mount"),
          "the drive world's namespace script changed its shape: adapt NAMESPACE_SETUP")
    p.serve(3000000)
    for rel in ["CFG/VELNO.ini", "CFG/charger.xml", "CFG/d_list.xml", "CFG/iso_loaded.xml"]:
        if os.path.exists(p.path(rel)):
            os.remove(p.path(rel))
    p.made = fx.make(CIPHER, p.pf, p.www, p.images, p.base, os.path.join(p.tmp, "fixture"))
    img, part, world = make_drive(p)
    p.image, p.part = img, part
    work = os.path.join(p.tmp, "world")
    os.makedirs(work)
    script = os.path.join(work, "setup.sh")
    with open(script, "w") as f:
        f.write(NAMESPACE_SETUP)
    os.environ.update(world)  # read by the script
    p.start_in(["unshare", "-m", "--propagation", "private", "/bin/sh", script, work])
    h.agree(p)
    main = h.wait_main(p)
    ini = p.ini()
    check("EFImenu=1" in ini, "the UEFI menu option is not on after the first start:\n" + ini)
    p.shot("road-1-main-window")
    return main


def step2_images(p, main):
    """Two images downloaded through the tabs and the Downloader page; the third assigned."""
    queued = lambda: re.findall(r'ID="([^"]+)"', p.plain("CFG/d_list.xml"))  # noqa: E731
    # Utility: memtest86+ is the first row; its popup's first entry is Download.
    show_page(main, "Utility", ROW0["Utility"])
    p.shot("road-1-utility-tab")
    popup_entry(main, "Utility", 1)
    # The first queued item reminds the user to press START.
    h.wait_until(lambda: any("Remember" in t for _, t in p.boxes()), "the START reminder", 30)
    title = [t for t, x in p.boxes() if "Remember" in x][0]
    h.painted(wait_window("^" + re.escape(title) + "$"))
    xdo("key", "Return")
    h.wait_until(lambda: queued() == [fx.MEMTEST_ID], "memtest86+ in the queue", 30)
    show_page(main, "Antivirus", ROW0["Antivirus"])
    p.shot("road-1-antivirus-tab")
    popup_entry(main, "Antivirus", 1)
    h.wait_until(lambda: queued() == [fx.MEMTEST_ID, fx.RESCUE_ID], "the rescue CD in the queue", 30)
    show_page(main, "Download", "Simultaneous downloads", None)
    p.shot("road-2-queued")
    # A click before the button takes clicks does nothing: it is clicked until the log says it started.
    for _ in range(5):
        # The button's short caption is read in a strip of the screen along the page's first line.
        dl.OCR_DIR = p.tmp
        line = dl.wait_text("Simultaneous downloads", LIMIT)[0][1]
        press(dl.wait_text("START", LIMIT, line_y=line)[0])
        try:
            h.wait_until(lambda: "Click start download" in p.log(), "the downloads started", 20)
            break
        except Failure:
            pass
    names = list(p.made["downloads"].values())
    h.wait_until(lambda: all(n in p.plain("CFG/iso_loaded.xml") for n in names), "both images recorded", 120)
    for n in names:
        check(filecmp.cmp(os.path.join(p.www, n), p.path("ISO/" + n), shallow=False), n + " differs")
    h.wait_until(lambda: queued() == [], "an empty queue", 30)
    p.shot("road-2-downloaded")
    # The installer image through the Linux tab's popup: Search ISO and the open dialog.
    show_page(main, "Linux", ROW0["Linux"])
    popup_entry(main, "Linux", 5)
    d.choose_file("^Open file netinst-\\*\\.iso$", p.made["installer_iso"])
    h.wait_until(lambda: "netinst-12.iso" in p.plain("CFG/iso_loaded.xml"), "the installer image recorded", 20)
    # Tick the four items.
    for page, item in [("Utility", fx.MEMTEST_ID), ("Antivirus", fx.RESCUE_ID), ("Linux", fx.INSTALLER_ID)]:
        tick(p, main, page, ROW0[page], item)
    # The two Extra items.
    extras = lambda: [i for i in (fx.EXTRA_ID, fx.GRUB_MODE_ID) if i in selected(p)]  # noqa: E731
    for name in EXTRA_ROWS:
        before = len(extras())
        for _ in range(3):
            press(check_box(show_page(main, "Extra", name)))
            try:
                h.wait_until(lambda: len(extras()) > before, "one more Extra item selected", 10)
                break
            except Failure:
                pass
    check(len(extras()) == 2, "Extra items selected: %r" % selected(p))
    p.shot("road-2-ticked")
    check(all("Remember" in t for _, t in p.boxes()), "unexpected boxes: %r" % p.boxes())


def step3_create_usb(p, main):
    """The drive found and formatted; Create USB ends with "USB Built!"."""
    x, y, w, _ = geometry(main)
    h.click_hinted((x + w - 44, y + 126), "Detect and select USB unit")  # the drive search
    h.wait_until(lambda: "USB /dev/sdz1 loaded" in p.log() and "USB charged" in p.log(), "the drive scan")
    h.open_menu(main, "alt+u")
    keys(main, "Down", "Down", "Return")  # USB > Format USB
    box = wait_window("^Format USB FAT32$")
    keys(box, "alt+y")
    h.wait_until(lambda: "Format of %s end" % LABEL in p.log(), "the end of the format", 60)
    # The job's end reads the drives again: the drive is back once that scan has charged it.
    h.wait_until(lambda: p.log().rfind("USB charged") > p.log().find("Format /dev/sdz1") >= 0,
                 "the drive read again after the format", 60)
    seen = len(p.boxes())
    h.open_menu(main, "alt+u")
    keys(main, "Return")  # USB > Create USB
    box = wait_window("^Create USB$")
    check(p.boxes()[seen][0] == "Create USB", "question: %r" % p.boxes()[seen:])
    keys(box, "alt+y")
    h.wait_until(lambda: len(p.boxes()) > seen + 1, "the end of Create USB", 300)
    p.shot("road-3-usb-built")
    check(p.boxes()[seen + 1][0] == "VELNO" and p.boxes()[seen + 1][1].startswith("USB Built!"),
          "the box after Create USB: %r\nlog:\n%s" % (p.boxes()[seen + 1:], p.log()))
    keys(wait_window("^VELNO$"), "Return")
    # Format USB labelled the drive "VELNO" (it was STICK): the job reads the label the file
    # system holds, not the device link's older name, so it has nothing to relabel.
    check("Format of %s end" % LABEL in p.log() and "rename label of USB" not in p.log(),
          "Create USB relabelled a drive that Format USB had labelled VELNO:\n" + p.log())
    label = subprocess.run(["blkid", "-c", "/dev/null", "-s", "LABEL", "-o", "value", p.part], capture_output=True,
                           text=True).stdout.strip()
    check(label == "VELNO", "the drive's label after Create USB: %r" % label)


# The report's text box on the Report page (relative to the window's top left corner).
REPORT_BOX = (78, 130, 560, 432)


def report_page_shot(p, main):
    """The Report page as the user first sees it after a creation: a
    screenshot of its text box (kept in the work folder and among the shots)."""
    press(middle(h.find_text(main, "Report", LIMIT, PAGE_BUTTONS)))
    x, y, _, _ = geometry(main)
    left, top, right, bottom = REPORT_BOX
    shot = os.path.join(p.tmp, "report-page.png")

    def shows_report():
        """The text box shows the report: the creation's end line is read in it."""
        subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (
            right - left, bottom - top, x + left, y + top), "+repage", shot], check=True)
        big = shot[:-4] + "-read.png"
        subprocess.run(["convert", shot, "-colorspace", "gray", "-resize", "200%", big], check=True)
        text = subprocess.run(["tesseract", big, "-", "--psm", "6"], capture_output=True, text=True,
                              env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout
        return "bootable" in text.lower()
    h.wait_until(shows_report, "the Report page with the creation's report", LIMIT, every=0.5)
    p.shot("road-3-report-page")
    return shot


def starts_visible(shot, report):
    """The report's text box shows the starts of its lines, not a part
    scrolled sideways: lines read from the screenshot (tesseract) begin as
    lines of the saved report begin."""
    def norm(t):
        return re.sub(r"[^a-z0-9]", "", t.lower())
    big = shot[:-4] + "-x2.png"
    subprocess.run(["convert", shot, "-colorspace", "gray", "-resize", "200%", big], check=True)
    text = subprocess.run(["tesseract", big, "-", "--psm", "6"], capture_output=True, text=True).stdout
    starts = [norm(line) for line in report if len(norm(line)) >= 6]
    read = [norm(line) for line in text.splitlines() if len(norm(line)) >= 6]
    found = [r for r in read if any(s.startswith(r[:6]) for s in starts)]
    check(len(found) >= 3 and len(found) * 2 >= len(read),
          "the Report page does not show the starts of its lines; read:\n%s\nreport:\n%s" % (text, "\n".join(report)))


def copy_tree_to_partition(p):
    """The mounted view's files onto the FAT32 partition (what the vfat driver would have written);
    ldlinux.sys stays where syslinux put it on the device."""
    tree = os.path.join(p.tmp, "drive-tree")
    if os.path.exists(tree):
        shutil.rmtree(tree)
    shutil.copytree(p.drive(), tree, symlinks=True, ignore=shutil.ignore_patterns("ldlinux.sys"))
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    entries = [os.path.join(tree, e) for e in sorted(os.listdir(tree))]
    subprocess.run(["mcopy", "-s", "-D", "o", "-i", p.part, *entries, "::/"], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    return tree


def boot_disk(p, name):
    """The drive as written, with the text-mode menu module under the graphic one's name so that
    the menus can be read from the text screen (a copy: the drive itself keeps its own)."""
    disk = os.path.join(p.tmp, name)
    shutil.copy(p.image, disk)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    for target in ["::/vesamenu.c32", "::/VELNO/vesamenu.c32"]:
        subprocess.run(["mcopy", "-o", "-i", "%s@@%d" % (disk, bootlib.PARTITION_OFFSET),
                        bootlib.BIOS_MODULES + "menu.c32", target], env=env, stderr=subprocess.DEVNULL)
    return disk


def bios_boot(p, disk, name):
    serial = os.path.join(p.tmp, name + "-serial.txt")
    vm = bootlib.Qemu(p.tmp, ["-m", "1024", "-drive", "format=raw,file=%s,snapshot=on" % disk,
                              "-serial", "file:" + serial], limit_s=240)
    vm.serial = serial
    return vm


MAIN_MENU = ["Menu Antivirus", "Menu Utility", "Menu Linux", "Menu Extra"]
# The rescue CD's own menu (the legacy menu loader, also a GRUB, shows other entries).
RESCUE_WORDS = ["GNU GRUB", "Change the colors"]


def open_category(vm, downs, title):
    """From the main menu: `downs` entries down, Return; the category menu with its title."""
    vm.wait_for_text(MAIN_MENU, 90)
    for _ in range(downs):
        vm.key("down")
    vm.key("ret")
    return vm.wait_for_text([title, "<==Back"], 30)


def step4_bios_boots(p):
    """Under SeaBIOS the drive reaches every item from its menus."""
    disk = boot_disk(p, "bios.img")
    if os.environ.get("VELNO_ROAD_KEEP"):  # for a look by hand after the run
        shutil.copy(p.image, os.environ["VELNO_ROAD_KEEP"])
    # The main menu's entries: HD, Tools, Antivirus, Utility, Linux, Extra.
    vm = bios_boot(p, disk, "memtest")
    try:
        screen = vm.wait_for_text(MAIN_MENU, 90)
        screendump(p, vm, "road-4-main-menu")
        open_category(vm, 3, "Utility:")
        vm.wait_for_text(["Boot from Memtest86+"], 10)
        vm.key("down")
        vm.key("ret")
        vm.wait_for_text(["Memtest86+ v6"], 90)
        screendump(p, vm, "road-4-memtest")
    finally:
        vm.close()
    vm = bios_boot(p, disk, "rescue")
    try:
        open_category(vm, 2, "Antivirus:")
        vm.wait_for_text(["Boot from GRUB Rescue CD"], 10)
        vm.key("down")
        vm.key("ret")
        vm.wait_for_text(["GNU GRUB"], 120)
        screendump(p, vm, "road-4-rescue-cd")
    finally:
        vm.close()
    vm = bios_boot(p, disk, "installer")
    try:
        open_category(vm, 4, "Linux:")
        vm.wait_for_text(["Boot from Netboot Installer"], 10)
        vm.key("down")
        vm.key("ret")
        h.wait_until(lambda: "Run /init as init process" in d.read(vm.serial), "the installer's kernel", 180)
    finally:
        vm.close()
    del screen
    # The Extra images, whose names hold blanks: the rescue CD through memdisk, and the image of the
    # "GRUB" boot mode through the legacy menu loader.
    for entry, words, name in [("Boot from Extra Rescue - memdisk", RESCUE_WORDS, "extra-rescue"),
                               ("Boot from Extra Grub Mode - GRUB", [fx.GRUB_MODE_WORDS], "extra-grub-mode")]:
        vm = bios_boot(p, disk, name)
        try:
            open_category(vm, 5, "Extra:")
            # The menu draws its entries one after the other: read it once the entry is there.
            choose_entry(vm, vm.wait_for_text(["Extra:", "<==Back", entry], 30), entry)
            vm.wait_for_text(words, 120)
            screendump(p, vm, "road-4-" + name)
        finally:
            vm.close()


def choose_entry(vm, screen, entry):
    """In a category menu just opened (its first entry, "<==Back", chosen): down to the entry, Return."""
    rows = screen.split("\n")
    back = [i for i, r in enumerate(rows) if "<==Back" in r]  # the menu's first and last entries
    there = [i for i, r in enumerate(rows) if entry in r]
    check(back and len(there) == 1 and there[0] > back[0], "no entry %r:\n%s" % (entry, screen))
    for _ in range(there[0] - back[0]):
        vm.key("down")
    vm.key("ret")


def screendump(p, vm, name):
    if not p.shots:
        return
    os.makedirs(p.shots, exist_ok=True)
    ppm = os.path.join(p.tmp, name + ".ppm")
    vm.command('screendump "%s"' % ppm)
    subprocess.run(["convert", ppm, os.path.join(p.shots, name + ".png")], check=False, stderr=subprocess.DEVNULL)


def uefi_boot(p, disk, name):
    vars_fd = os.path.join(p.tmp, name + "-vars.fd")
    shutil.copy("/usr/share/OVMF/OVMF_VARS_4M.fd", vars_fd)
    serial = os.path.join(p.tmp, name + "-serial.txt")
    vm = bootlib.Qemu(p.tmp, ["-machine", "q35", "-m", "512", "-net", "none",
                              "-drive", "if=pflash,format=raw,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd",
                              "-drive", "if=pflash,format=raw,file=" + vars_fd,
                              "-drive", "format=raw,file=%s,snapshot=on" % disk, "-serial", "file:" + serial],
                      limit_s=240)
    vm.serial = serial
    return vm


def step4_uefi_boot(p):
    """Under OVMF, GRUB2's main menu lists the categories whose items have UEFI entries, and its
    Utility menu boots memtest86+'s EFI program (which writes to the serial line)."""
    # GRUB2 draws its menus on the graphic terminal once it has loaded the drive's font, and the
    # serial line mirrors only the firmware's console: a copy without the font keeps them there.
    disk = os.path.join(p.tmp, "uefi.img")
    shutil.copy(p.image, disk)
    subprocess.run(["mdel", "-i", "%s@@%d" % (disk, bootlib.PARTITION_OFFSET), "::/efi/boot/unicode.pf2"],
                   env=dict(os.environ, MTOOLS_SKIP_CHECK="1"), check=True)
    vm = uefi_boot(p, disk, "uefi")
    try:
        # The main menu's count-down comes after its entries, once GRUB2 waits for a key.
        h.wait_until(lambda: all(t in d.read(vm.serial) for t in ["Shell EFI 64", "Utility", "Linux"])
                   and "executed automatically" in d.read(vm.serial)[d.read(vm.serial).find("Shell EFI 64"):],
                   "GRUB2's main menu and its count-down on the serial line", 120)
        menu = d.read(vm.serial)
        check("Antivirus" not in menu, "an Antivirus entry without a UEFI item:\n" + menu[-3000:])
        screendump(p, vm, "road-4-grub2-menu")
        vm.key("down")
        vm.key("ret")  # Utility
        # The category menu has a back entry first and last: both drawn, the whole list is there.
        h.wait_until(lambda: d.read(vm.serial)[len(menu):].count("<== back") >= 2, "GRUB2's Utility menu", 60)
        vm.key("down")
        vm.key("ret")  # memtest86+
        h.wait_until(lambda: "Memtest86+" in d.read(vm.serial)[len(menu):], "memtest86+ under UEFI", 120)
        screendump(p, vm, "road-4-memtest-uefi")
    finally:
        vm.close()


def sync_partition(p):
    """The mounted view onto the partition again, and what the program removed from it removed there."""
    tree = copy_tree_to_partition(p)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    listing = subprocess.run(["mdir", "-/", "-b", "-i", p.part, "::/"], capture_output=True, text=True,
                             env=env).stdout.split("\n")
    for entry in sorted((e.strip() for e in listing if e.startswith("::/")), key=len, reverse=True):
        rel = entry[3:].rstrip("/")
        if not rel or os.path.basename(rel).lower() == "ldlinux.sys" or os.path.lexists(os.path.join(tree, rel)):
            continue
        tool = "mdeltree" if entry.endswith("/") else "mdel"
        subprocess.run([tool, "-i", p.part, "::/" + rel], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return tree


def row_pixels(p, main, row_y):
    """Pixels of the list row at row_y (window coordinates), read from a picture of the screen: those
    of the red of the "on the drive" mark (a waste bin on a red plate), and the dark ones of its text."""
    x, y, _, _ = geometry(main)
    ppm = os.path.join(p.tmp, "row.ppm")
    left, right = LIST_X
    subprocess.run(["import", "-window", "root", "-crop", "%dx17+%d+%d" % (right - left, x + left, y + row_y - 8),
                    "-depth", "8", ppm], check=True)
    with open(ppm, "rb") as f:
        data = f.read()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    check(m is not None, "the picture of the row is no 8-bit PPM")
    px = data[m.end():]
    pixels = [px[i:i + 3] for i in range(0, len(px) - 2, 3)]
    red = sum(1 for r, g, b in pixels if abs(r - 209) < 30 and g < 70 and b < 70)
    dark = sum(1 for r, g, b in pixels if max(r, g, b) < 60)
    return red, dark


def step5_removal(p, main):
    """The rescue CD removed through its tab (a double click on its row marked as on the drive): the
    report lines, the row's mark gone for good, the controls back once; Update menu; the drive and its
    FAT32 copy without it, and the drive boots to menus without it and is clean."""
    menus_before = p.log().count("Menu updated")
    rescue = middle(show_page(main, "Antivirus", ROW0["Antivirus"]))
    marked, text = row_pixels(p, main, rescue[1] - geometry(main)[1])
    check(marked > 40 and text > 40, "the rescue CD's row is not marked as on the drive (%d red, %d dark pixels)"
          % (marked, text))
    xdo("mousemove", "--sync", str(rescue[0]), str(rescue[1]))
    xdo("click", "--repeat", "2", "--delay", "80", "1")
    box = wait_window("^Remove GRUB Rescue CD$")
    check(p.boxes()[-1] == ("Remove GRUB Rescue CD", "Do you want to delete GRUB Rescue CD from USB?"),
          "question: %r" % p.boxes()[-1:])
    keys(box, "alt+y")
    h.wait_until(lambda: "delete files complete!" in p.log(), "the end of the removal", 60)
    h.wait_until(lambda: not os.path.exists(os.path.join(p.drive(), "grubrescue")), "the item's folder to go", 30)
    # The removal rebuilds the menus itself, then reads the drive again and gives the controls back, once.
    h.wait_until(lambda: p.log().count("Menu updated") > menus_before, "the menus rebuilt after the removal", 60)
    ended = "Uninstall ended: Software GRUB Rescue CD uninstalled"
    h.wait_until(lambda: ended in p.log(), "the end of the removal on the window", 60)
    time.sleep(3)
    check(p.log().count("Uninstall ended") == 1, "the removal ended more than once:\n" + p.log())
    # The drive read again brings no mark back: the item is no longer in the drive's inventory.
    rescue = middle(show_page(main, "Antivirus", ROW0["Antivirus"]))  # the removal showed the report
    left, text = row_pixels(p, main, rescue[1] - geometry(main)[1])
    check(left == 0 and text > 40, "the rescue CD's row is still marked as on the drive (%d red, %d dark pixels)"
          % (left, text))
    title = xdo("getwindowname", main).strip()
    check("%" not in title, "the window's caption keeps the removal's progress: " + title)
    report = save_report(p, main, "report-removal-end.txt")
    for line in ["Start to uninstall GRUB Rescue CD", "Folder grubrescue removed",
                 "Software GRUB Rescue CD uninstalled"]:
        check(sum(line in r for r in report) == 1, "report line %r not there once:\n%s" % (line, "\n".join(report)))
    h.open_menu(main, "alt+u")
    keys(main, "Down", "Down", "Down", "Return")  # USB > Update menu
    h.wait_until(lambda: p.log().count("Menu updated") > menus_before + 1, "the menus updated", 60)
    h.settled(main)
    p.shot("road-5-removed")
    inventory = d.read(os.path.join(p.drive(), "VELNO", "software.xml"))
    check(fx.RESCUE_ID not in inventory and fx.MEMTEST_ID in inventory, "inventory:\n" + inventory)
    tree = sync_partition(p)
    # The old category file may stay in VELNO/, unreferenced; the main menu no longer names it.
    check("antivirus" not in d.read(os.path.join(tree, "syslinux.cfg")).lower(), "syslinux.cfg keeps the category")
    check(not os.path.exists(os.path.join(tree, "grubrescue")), "the item's folder is still there")
    left = subprocess.run(["mdir", "-b", "-i", p.part, "::/grubrescue"], capture_output=True, text=True,
                          env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    check(left.returncode != 0, "the item's folder is still on the FAT32 partition:\n" + left.stdout)
    every_menu_entry_resolves(menu_follow.fat_volume(p.part), "the drive after the removal")
    disk = boot_disk(p, "removed.img")
    vm = bios_boot(p, disk, "removed")
    try:
        screen = vm.wait_for_text(["Menu Utility", "Menu Linux", "Menu Extra"], 90)
        check("Antivirus" not in screen, "the menu still offers Antivirus:\n" + screen)
        screendump(p, vm, "road-5-main-menu")
    finally:
        vm.close()


def screen_size(vm, p):
    """The size of the machine's screen ([b"720", b"400"] in text mode), from a screendump."""
    ppm = os.path.join(p.tmp, "probe.ppm")
    if os.path.exists(ppm):
        os.remove(ppm)
    vm.command('screendump "%s"' % ppm)
    try:
        with open(ppm, "rb") as f:
            return f.read(20).split()[1:3]
    except OSError:
        return []


def iso_complete(iso):
    """The image is there whole: as long as the size its volume descriptor gives."""
    if not os.path.exists(iso):
        return False
    info = subprocess.run(["isoinfo", "-d", "-i", iso], capture_output=True, text=True).stdout
    m = re.search(r"^Volume size is: (\d+)$", info, re.M)
    return m is not None and os.path.getsize(iso) >= int(m.group(1)) * 2048


def step6_create_iso(p, main):
    """Create ISO to a path with a blank in it; the image boots under SeaBIOS to its (graphic) menu
    and from there into memtest86+ and into each Extra image."""
    folder = os.path.join(p.tmp, "my images")
    os.makedirs(folder)
    iso = os.path.join(folder, "road image.iso")
    seen = len(p.boxes())
    h.open_menu(main, "alt+i")
    keys(main, "Return")  # ISO > Create ISO
    d.save_as("^Save VELNO ISO$", iso)
    # The job's end line (or its failure's, told apart below), then the image whole.
    h.wait_until(lambda: any(t in p.log() for t in ["ISO %s built" % iso, "not created", "genisoimage ended with"]),
                 "the end of Create ISO in the log", 300)
    check(iso_complete(iso), "the image is not whole: " + iso)
    if os.environ.get("VELNO_ROAD_KEEP"):
        shutil.copy(iso, os.environ["VELNO_ROAD_KEEP"] + ".iso")
    h.settled(main)
    p.shot("road-6-iso-built")
    check(p.boxes()[seen:] == [], "boxes during Create ISO: %r" % p.boxes()[seen:])
    utility = subprocess.run(["isoinfo", "-R", "-i", iso, "-x", "/VELNO/utility.cfg"], capture_output=True,
                             text=True).stdout
    # The entry names the folder the item was extracted to, not the rule's placeholder.
    check("label Boot from Memtest86+" in utility and "    LINUX /memtest/memtest.bin\n" in utility,
          "the image's Utility menu:\n" + utility)
    every_menu_entry_resolves(menu_follow.iso_volume(iso), "the image")
    serial = os.path.join(p.tmp, "iso-serial.txt")
    vm = iso_boot(p, iso, serial)
    try:
        screendump(p, vm, "road-6-iso-menu")
        vm.key("u")  # the hot key of "Menu ^Utility" chooses it
        vm.key("ret")
        vm.wait_for_picture_text(["Utility:", "Boot from Memtest86+"], 60)
        screendump(p, vm, "road-6-iso-utility-menu")
        vm.key("m")  # the hot key of "Boot from ^Memtest86+"
        vm.key("ret")
        h.wait_until(lambda: "Memtest86+" in d.read(serial), "memtest86+ from the image", 120)
    finally:
        vm.close()
    # The Extra images, whose names hold blanks, from the image's Extra menu (its entries as the file
    # lists them, from its first "<==Back"); both show their words on the text screen.
    extra = subprocess.run(["isoinfo", "-R", "-i", iso, "-x", "/VELNO/extra.cfg"], capture_output=True,
                           text=True).stdout
    labels = [line[len("label "):] for line in extra.splitlines() if line.startswith("label ")]
    check("<==Back" in labels, "the image's Extra menu:\n" + extra)
    entries = labels[labels.index("<==Back"):]
    for entry, words, name in [("Boot from Extra Rescue - memdisk", RESCUE_WORDS, "iso-extra-rescue"),
                               ("Boot from Extra Grub Mode - GRUB", [fx.GRUB_MODE_WORDS], "iso-extra-grub-mode")]:
        check(entry in entries, "no entry %r in the image's Extra menu:\n%s" % (entry, extra))
        vm = iso_boot(p, iso, os.path.join(p.tmp, name + "-serial.txt"))
        try:
            vm.key("e")  # the hot key of "Menu ^Extra" chooses it
            vm.key("ret")
            vm.wait_for_picture_text(["Extra:", "<==Back"], 60)
            for _ in range(entries.index(entry)):
                vm.key("down")
            vm.key("ret")
            vm.wait_for_text(words, 120)
            screendump(p, vm, "road-6-" + name)
        finally:
            vm.close()
    return iso


def iso_boot(p, iso, serial):
    """The image booted in a machine of its own, once its graphic menu is there."""
    vm = bootlib.Qemu(p.tmp, ["-m", "512", "-cdrom", iso, "-boot", "d", "-serial", "file:" + serial], limit_s=240)
    try:
        # The graphic menu's 640x480 mode, once the machine has left the mode it starts in (the boot
        # loader's text screen may pass between two looks: after 20 s the start is long over).
        started, left_start = time.time(), []

        def graphic_menu():
            size = screen_size(vm, p)
            if size and size != [b"640", b"480"]:
                left_start.append(True)
            return size == [b"640", b"480"] and (left_start or time.time() - started > 20)
        h.wait_until(graphic_menu, "the image's graphic menu", 90)
        vm.wait_for_picture_text(["Menu Utility", "Menu Extra", "Reboot"], 60)
        return vm
    except BaseException:
        vm.close()
        raise


def save_report(p, main, name):
    """File > Save report; the saved lines, kept under `name` in the work folder."""
    saved = p.path("log/log_report.txt")
    if os.path.exists(saved):
        os.remove(saved)
    keys(main, "Escape")
    h.open_menu(main, "alt+f")
    keys(main, "Up", "Up", "Up", "Up", "Return")  # Save report
    h.file_complete(saved, "the saved report", 20)
    shutil.copy(saved, os.path.join(p.tmp, name))
    return d.read(saved).splitlines()


def same_story(report, log, pairs):
    """Each (report line, log line) pair: both there or both missing."""
    for rep, lg in pairs:
        in_report = any(rep in line for line in report)
        check(in_report and lg in log, "report %s %r, log %s %r\nreport:\n%s" % (
            "has" if in_report else "lacks", rep, "has" if lg in log else "lacks", lg, "\n".join(report)))


def every_menu_entry_resolves(volume, what):
    """Every menu file of the volume followed; every file an entry names is on it."""
    walk = menu_follow.follow(volume)
    print("menus of %s:" % what)
    walk.report()
    check(not walk.missing, "%s: paths that do not resolve:\n  %s" % (what, "\n  ".join(walk.problems())))


def extra_target_name(name):
    """The name under which the job copies an Extra image: bytes the loaders cannot read whole become "_",
    and a name that changed so gets "-" and the FNV-1a digits of its original bytes before its extension."""
    raw = name.encode()
    safe = bytes(c if chr(c).isascii() and (chr(c).isalnum() or chr(c) in ".-_+~") else ord("_") for c in raw)
    if safe == raw:
        return name
    h = 2166136261
    for c in raw:
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    text = safe.decode()
    dot = text.rfind(".")
    dot = len(text) if dot <= 0 else dot
    return "%s-%08x%s" % (text[:dot], h, text[dot:])


def main_run(p):
    main = step1_fresh_start(p)
    step2_images(p, main)
    step3_create_usb(p, main)
    report_shot = report_page_shot(p, main)
    tree = copy_tree_to_partition(p)
    extra = d.read(os.path.join(tree, "VELNO", "extra.cfg"))
    check(extra.count("label Boot from Extra Rescue - memdisk\n") == 1, "the Extra entry:\n" + extra)
    check(extra.count("label Boot from Extra Grub Mode - GRUB\n") == 1, "the GRUB mode's entry:\n" + extra)
    # The images with blanks in their names lie on the drive under names the loaders read whole, which the
    # menu and the removal record name.
    rescue, grub_mode = extra_target_name("extra rescue cdrom.iso"), extra_target_name("grub mode image.iso")
    check("    INITRD /Extra/%s\n" % rescue in extra, "the Extra entry's image:\n" + extra)
    for name in [rescue, grub_mode]:
        check(os.path.isfile(os.path.join(tree, "Extra", name)), "Extra/" + name + " is not on the drive")
        check("/Extra/%s=1" % name in d.read(os.path.join(tree, "VELNO", "_uninstall")), "the record of " + name)
    grubexe = os.path.join(tree, "boot", "grub", "grubexe", "grub.cfg")
    r = subprocess.run(["grub-script-check", grubexe], capture_output=True, text=True)
    check(r.returncode == 0, "grub-script-check %s: %s" % (grubexe, r.stdout + r.stderr))
    check(os.path.isfile(os.path.join(tree, "Extra", "My Notes", "read me.txt")), "the personal folder")
    every_menu_entry_resolves(menu_follow.fat_volume(p.part), "the drive")
    try:
        report_usb = save_report(p, main, "report-usb.txt")
        starts_visible(report_shot, report_usb)
        step4_bios_boots(p)
        step4_uefi_boot(p)
        step5_removal(p, main)
        report_removal = save_report(p, main, "report-removal.txt")
        iso = step6_create_iso(p, main)
        report_iso = save_report(p, main, "report-iso.txt")
    except RuntimeError as e:
        raise Failure(str(e))
    # The report and the daily log tell the same story, and the boxes no other.
    log = p.log()
    items = [("Memtest86+", "memtest86+-6.10.iso"), ("GRUB Rescue CD", "grub-rescue-cdrom-2.06.iso"),
             ("Netboot Installer", "netinst-12.iso")]
    same_story(report_usb, log, [("The USB is Bootable!", "USB bootable")] +
               [("%s : %s" % it, "End extraction of " + it[0]) for it in items])
    same_story(report_removal, log, [("Folder grubrescue removed", "remove grubrescue")])
    same_story(report_iso, log, [("ISO Built!", "ISO %s built" % iso), (iso, "ISO %s built" % iso)])
    for bad in ["USB not bootable", "not created", "genisoimage ended with", "ERROR"]:
        check(bad not in log, "the log says %r:\n%s" % (bad, log))
    expected = [("VELNO", "Remember that you have to start the download"), ("Format USB FAT32", "Format the unit"),
                ("Create USB", "Do you want to create USB"), ("VELNO", "USB Built!"),
                ("Remove GRUB Rescue CD", "Do you want to delete GRUB Rescue CD")]
    boxes = p.boxes()
    check(len(boxes) == len(expected) and all(t == et and x.startswith(ex) for (t, x), (et, ex) in
                                              zip(boxes, expected)), "the boxes of the road: %r" % boxes)
    check(log.find("USB bootable", log.index("GO USB CREATE")) >= 0, "USB Built! without a bootable drive")
    h.answer_exit(p, True)
    check(p.wait_exit(60) == 0, "exit status")
    fsck = subprocess.run(["fsck.vfat", "-n", p.part], capture_output=True, text=True)
    check(fsck.returncode == 0, "fsck.vfat:\n" + fsck.stdout + fsck.stderr)


def main():
    global CIPHER, SOURCE
    ap = argparse.ArgumentParser()
    ap.add_argument("--program-dir", required=True)
    ap.add_argument("--case", default="road_slow")  # its one case
    ap.add_argument("--cipher-tool", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--shots", default="")
    a = ap.parse_args()
    CIPHER, SOURCE = a.cipher_tool, a.source_dir
    if os.geteuid() != 0 or not os.path.exists("/dev/loop-control"):
        print("skipped: needs root and loop devices")
        return 77
    return h.run_case(a.program_dir, a.shots, "road", main_run, make_program=RoadProgram,
                      on_failure=lambda p: (p.shot("road-failure"), print("log:\n" + p.log())), skip=(d.Skip,))


if __name__ == "__main__":
    sys.exit(main())
