#!/usr/bin/env python3
"""Whole-program tests of the drive, disc and image tools: the real VELNO
binary under Xvfb (see run_e2e.py for the harness). QEMU runs for real under
TCG through a small wrapper that records its arguments and gives the machine
a serial file; the tests read what the booted image printed there, then close
the machine's window. The drive tests run the program in a private mount
namespace whose /dev holds a disk image on a loop device under the name
/dev/sdz, with a tmpfs stand-in for the FAT driver this kernel lacks.

Usage: run_e2e_drives.py --program-dir DIR --case NAME [--shots DIR]
"""
import argparse
import ctypes
import ctypes.util
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_e2e as h  # noqa: E402

from run_e2e import Failure, check, keys, wait_until, wait_window, xdo  # noqa: E402

MAIN = "^" + re.escape(h.TITLE) + "$"
QEMU = "/usr/bin/qemu-system-x86_64"


class Skip(Exception):
    pass


class DriveProgram(h.Program):
    """The program with a QEMU wrapper first on its PATH; optionally started
    inside a private mount namespace prepared by a shell script."""

    def __init__(self, source, shots):
        super().__init__(source, shots)
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        self.qemu_args = os.path.join(self.tmp, "qemu-args.txt")
        self.serial = os.path.join(self.tmp, "serial.txt")
        self.qemu_pid = os.path.join(self.tmp, "qemu.pid")
        wrapper = os.path.join(self.bin, "qemu-system-x86_64")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"echo $$ > {self.qemu_pid}\n"
                    f"printf '%s\\n' \"$@\" > {self.qemu_args}\n"
                    f"exec {QEMU} -accel tcg -serial file:{self.serial} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        self.loops = []

    def start_in(self, prefix, *args):
        env = h.program_env(self.tmp, path_first=self.bin)
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen([*prefix, self.path("VELNO"), *args], cwd=self.pf, env=env,
                                     stdout=subprocess.DEVNULL, stderr=self.err)

    def start(self, *args):
        self.start_in([], *args)

    def settings(self, text):
        with open(self.path("CFG/VELNO.ini"), "w") as f:
            f.write(text)

    def ini(self):
        with open(self.path("CFG/VELNO.ini"), errors="replace") as f:
            return f.read()

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        # A machine the program left running (the wrapper kept its process id).
        pid = read(self.qemu_pid).strip()
        if pid.isdigit() and "qemu-system" in read("/proc/%s/cmdline" % pid):
            try:
                os.kill(int(pid), 9)
            except OSError:
                pass
        for loop in self.loops:
            subprocess.run(["losetup", "-d", loop], check=False, stderr=subprocess.DEVNULL)
        super().close()


def has_drive(p, args, path, rest):
    """Whether QEMU got the drive `file=<path>,<rest>`: the path itself, or the
    program's own handle on it (/proc/<pid>/fd/N, the file the program opened
    by the link rule), read while the program runs."""
    for a in args:
        if not (a.startswith("file=") and a.endswith("," + rest)):
            continue
        given = a[len("file="):-len(rest) - 1]
        if given == path:
            return True
        m = re.fullmatch(r"/proc/(\d+)/fd/\d+", given)
        if m and int(m.group(1)) == p.proc.pid:
            try:
                if os.readlink(given) == os.path.realpath(path):
                    return True
            except OSError:
                pass
    return False


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def choose_file(title, path):
    """Answers GTK's file chooser: the location field (ctrl+L), the path, Return."""
    dlg = wait_window(title)
    h.painted(dlg)
    keys(dlg, "ctrl+l")
    xdo("type", "--delay", "15", path)
    time.sleep(0.3)
    keys(dlg, "Return")


def save_as(title, path):
    """Answers GTK's save dialog: the whole name field replaced by the path."""
    dlg = wait_window(title)
    h.painted(dlg)
    keys(dlg, "ctrl+a")
    xdo("type", "--delay", "15", path)
    time.sleep(0.3)
    keys(dlg, "Return")


def close_window(window):
    """Asks the window to close as a window manager would (WM_DELETE_WINDOW); Xvfb has none."""
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(None)
    check(dpy is not None, "no X display")
    ev = Event()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = int(window)
    ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(dpy, int(window), 0, 0, ctypes.byref(ev))
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


def file_menu_checksum(main, down):
    """File > the digest item `down` places below "Check image Hash" (1: with
    typed text, 2: two images)."""
    h.open_menu(main, "alt+f")
    keys(main, *(["Down"] * (8 + down)), "Return")


def qemu_machine(p, loader, timeout=60):
    """Waits for the QEMU window and for the boot loader's prompt on the serial line."""
    win = wait_window("^QEMU", timeout)
    wait_until(lambda: loader in read(p.serial) and "boot:" in read(p.serial), loader + " on the serial line", timeout)
    h.settled(win)  # its screen shows the prompt too
    return win


def close_qemu(p, win):
    keys(win, "ctrl+alt+q")
    wait_until(lambda: not xdo("search", "--onlyvisible", "--name", "^QEMU").split(), "QEMU to close")
    wait_until(lambda: "QEMU ended with status" in p.log(), "the end of the machine in the log")


def build_iso(folder, text):
    """A small bootable ISO image: isolinux prints the text on screen and on the serial line."""
    root = os.path.join(folder, "isoroot")
    os.makedirs(os.path.join(root, "isolinux"))
    shutil.copy("/usr/lib/ISOLINUX/isolinux.bin", os.path.join(root, "isolinux"))
    shutil.copy("/usr/lib/syslinux/modules/bios/ldlinux.c32", os.path.join(root, "isolinux"))
    with open(os.path.join(root, "isolinux", "isolinux.cfg"), "w") as f:
        f.write(f"SERIAL 0 115200\nSAY {text}\nPROMPT 1\nTIMEOUT 0\n")
    iso = os.path.join(folder, "test image.iso")  # a blank in the name: one argument all the same
    subprocess.run(["genisoimage", "-quiet", "-o", iso, "-b", "isolinux/isolinux.bin", "-c", "isolinux/boot.cat",
                    "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table", "-J", "-R", root], check=True)
    return iso


# ---------------------------------------------------------------- cases

def case_drives_digests(p):
    """MD5 and SHA-1 of a known file: the digest dialog's comparison and the report lines."""
    p.settings("[Settings]\nUEFI=GRUB2\n")
    data = bytes(range(256)) * 12289 + b"VELNO"  # a little over 3 MiB
    image = os.path.join(p.tmp, "known.iso")
    with open(image, "wb") as f:
        f.write(data)
    md5 = subprocess.run(["md5sum", image], capture_output=True, text=True, check=True).stdout.split()[0]
    sha1 = subprocess.run(["sha1sum", image], capture_output=True, text=True, check=True).stdout.split()[0]
    check(md5 == hashlib.md5(data).hexdigest(), "md5sum")
    p.start()
    main = h.wait_main(p)

    # Compare with typed digests: both right.
    file_menu_checksum(main, 1)
    choose_file("^Choose ISO$", image)
    dlg = wait_window("^Hash$")
    h.painted(dlg)
    h.settled(dlg)
    p.shot("drives-hash-dialog")
    keys(dlg, "ctrl+a")
    xdo("type", md5)
    keys(dlg, "Tab", "ctrl+a")
    xdo("type", sha1)
    keys(dlg, "Tab", "Return")  # OK
    box = wait_window("^VELNO$")
    check(p.boxes()[-1] == ("VELNO", "The md5 is the same\\nThe sha1 is the same"), "verdict: %r" % p.boxes())
    keys(box, "Return")
    wait_until(lambda: not xdo("search", "--onlyvisible", "--name", "^Hash$").split(), "the digest dialog to close")

    # A digest typed in upper case is the same digest; the SHA-1 edit left empty is not judged.
    file_menu_checksum(main, 1)
    choose_file("^Choose ISO$", image)
    dlg = wait_window("^Hash$")
    h.painted(dlg)
    xdo("type", md5.upper())
    keys(dlg, "Tab", "Tab", "Return")
    box = wait_window("^VELNO$")
    check(p.boxes()[-1] == ("VELNO", "The md5 is the same\\n"), "verdict: %r" % p.boxes())
    keys(box, "Return")
    h.window_gone("^VELNO$")

    # The digests of one image go to the report.
    file_menu_checksum(main, 0)
    choose_file("^Load ISO$", image)

    def saved_report():
        saved = p.path("log/log_report.txt")
        if os.path.exists(saved):
            os.remove(saved)
        h.open_menu(main, "alt+f")
        keys(main, "Up", "Up", "Up", "Up", "Return")  # Save report
        wait_until(lambda: os.path.exists(saved), "the saved report")
        return read(saved).splitlines()
    # The job's last report line is the SHA-1 one: the report is saved again until it holds it.
    report = h.wait_until(lambda: (lambda r: r if any(x.startswith("SHA1: ") for x in r) else None)(saved_report()),
                          "the digests in the saved report", 60, every=0)
    p.shot("drives-hash-report")
    for line in [image, "MD5: " + md5, "SHA1: " + sha1]:
        check(line in report, "report line missing: %s\n%s" % (line, report))

    # Closing the window while a digest job still reads a large image: the
    # program waits for the job, whose events no longer reach the window, and ends.
    big = os.path.join(p.tmp, "big.iso")
    subprocess.run(["truncate", "-s", "2G", big], check=True)
    before = read_chars(p.proc.pid)
    file_menu_checksum(main, 0)
    choose_file("^Load ISO$", big)
    reading(p, before)
    close_window(main)
    keys(wait_window("^Exit$"), "alt+y")
    check(p.wait_exit(120) == 0, "exit status")
    check("Closing VELNO" in p.log(), "closing log line")


def case_drives_test_iso(p):
    """Test ISO: the image chosen in the dialog boots in QEMU; the test closes the machine."""
    p.settings("[Settings]\nUEFI=GRUB2\n[Qemu]\nmemoryRAM=128\n")
    images = os.path.join(p.tmp, "images")
    os.makedirs(images)
    iso = build_iso(images, "VELNO test image booted")
    p.start()
    main = h.wait_main(p)
    keys(main, "alt+q", "Return")  # QEmu > Test ISO
    choose_file("^Open VELNO ISO$", iso)
    win = qemu_machine(p, "ISOLINUX")
    p.shot("drives-qemu-iso")
    args = read(p.qemu_args).splitlines()
    check(has_drive(p, args, iso, "format=raw,if=ide,index=2,media=cdrom,readonly=on"), "cdrom drive: %r" % args)
    for a, b in [("-boot", "d"), ("-m", "128"), ("-rtc", "base=localtime"), ("-vga", "cirrus")]:
        check(a in args and args[args.index(a) + 1] == b, "argument %s %s: %r" % (a, b, args))
    check("-enable-kvm" not in args, "KVM asked for")
    # The folder of the chosen image is remembered for the next dialog.
    check("ISO_VELNO=" + images in p.ini(), "image folder not stored: " + p.ini())
    close_qemu(p, win)
    h.answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


def case_drives_qemu_options(p):
    """The QEMU option dialogs: the graphics card and a virtual disk, both used by the next test boot."""
    p.settings("[Settings]\nUEFI=GRUB2\n[Qemu]\nmemoryRAM=192\n")
    p.start()
    main = h.wait_main(p)

    def advanced(*seq):
        # QEmu > Advanced: its last items are Build Virtual HD, Set memory RAM, Set VGA.
        h.open_menu(main, "alt+q")
        keys(main, "Down", "Right", *seq, "Return")

    advanced("Up")  # Set VGA
    dlg = wait_window("^Set VGA$")
    h.painted(dlg)
    h.settled(dlg)
    p.shot("drives-vga-dialog")
    keys(dlg, "Up", "Tab", "Return")  # "cirrus" -> "std", Save
    wait_until(lambda: "VGA=std" in p.ini(), "[Qemu] VGA=std")

    disk = os.path.join(p.tmp, "vhd.qcow2")
    advanced("Up", "Up", "Up")  # Build Virtual HD
    dlg = wait_window("^Disk Image Format for Virtual Virtual HD$")
    h.painted(dlg)
    h.settled(dlg)
    p.shot("drives-vhd-dialog")
    keys(dlg, "Tab", "Tab", "Return")  # qcow2, 512 Mb, Save
    save_as("^Choose a name - Virtual HD$", disk)
    wait_until(lambda: os.path.exists(disk), "the virtual disk")

    def disk_info():
        return subprocess.run(["qemu-img", "info", "-U", disk], capture_output=True, text=True).stdout

    # The file appears as soon as qemu-img starts writing it: wait for its header.
    wait_until(lambda: "virtual size: 512 MiB" in disk_info(), "the virtual disk's header")
    info = disk_info()
    check("file format: qcow2" in info and "virtual size: 512 MiB" in info, "qemu-img info:\n" + info)
    # The settings follow once qemu-img has ended.
    wait_until(lambda: "PositionVirtualHD=" + disk in p.ini() and "EnableVHD=1" in p.ini(), "the virtual disk settings")

    # The next image test boots with all three.
    iso = build_iso(p.tmp, "VELNO options booted")
    keys(main, "alt+q", "Return")
    choose_file("^Open VELNO ISO$", iso)
    win = qemu_machine(p, "ISOLINUX")
    args = read(p.qemu_args).splitlines()
    for a, b in [("-m", "192"), ("-vga", "std")]:
        check(a in args and args[args.index(a) + 1] == b, "argument %s %s: %r" % (a, b, args))
    check(has_drive(p, args, disk, "format=qcow2,if=ide,index=1,media=disk"), "virtual disk drive: %r" % args)
    close_qemu(p, win)
    h.answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


NAMESPACE_SETUP = r"""
set -e
W="$1"; shift
/usr/bin/mount -t tmpfs -o mode=0755 tmpfs /mnt
/usr/bin/mount -t tmpfs -o mode=0755 tmpfs /dev
mknod -m 666 /dev/null c 1 3; mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/random c 1 8; mknod -m 666 /dev/urandom c 1 9; mknod -m 666 /dev/tty c 5 0
ln -s /proc/self/fd /dev/fd; ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout; ln -s /proc/self/fd/2 /dev/stderr
mkdir -p /dev/shm /dev/disk/by-id /dev/disk/by-label /dev/disk/by-uuid
mknod -m 660 /dev/sdz b $DISK_DEV; mknod -m 660 /dev/sdz1 b $PART_DEV
ln -s ../../sdz1 /dev/disk/by-id/usb-Velno_Test_Disk_0001-0:0-part1
ln -s ../../sdz1 /dev/disk/by-label/$LABEL
ln -s ../../sdz1 /dev/disk/by-uuid/$UUID
# fdisk lists the aliased disk only.
cp /usr/sbin/fdisk "$W/fdisk.real"
printf '#!/bin/sh\nexec %s/fdisk.real "$@" /dev/sdz\n' "$W" > "$W/fdisk"; chmod 755 "$W/fdisk"
/usr/bin/mount --bind "$W/fdisk" /usr/sbin/fdisk
# mount (found first on sudo's path): a tmpfs under the device's name stands in for vfat.
/usr/bin/mount -t tmpfs -o mode=0755 tmpfs /usr/local/sbin
cat > /usr/local/sbin/mount <<EOF
#!/bin/sh
echo "\$*" >> $W/mount.calls
[ "\$1" = "-o" ] || exit 32
[ -b "\$3" ] || exit 32
exec /usr/bin/mount -t tmpfs -o size=16m "\$3" "\$4"
EOF
chmod 755 /usr/local/sbin/mount
exec "$@"
"""


def make_drive(p):
    """A 64 MiB disk image with one bootable FAT32 partition (label VELNOTEST, syslinux installed)
    on a loop device. Returns the environment of the namespace script."""
    img = os.path.join(p.tmp, "usb.img")
    subprocess.run(["truncate", "-s", "64M", img], check=True)
    subprocess.run(["sfdisk", "-q", img], input="label: dos\nstart=2048, type=c, bootable\n", text=True, check=True)
    loop = subprocess.run(["losetup", "-fP", "--show", img], capture_output=True, text=True, check=True).stdout.strip()
    p.loops.append(loop)
    subprocess.run(["partx", "-a", loop], check=False, stderr=subprocess.DEVNULL)
    part = loop + "p1"
    wait_until(lambda: os.path.exists(part), part, 10)
    subprocess.run(["mkfs.vfat", "-F", "32", "-n", "VELNOTEST", part], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    cfg = os.path.join(p.tmp, "syslinux.cfg")
    with open(cfg, "w") as f:
        f.write("SERIAL 0 115200\nSAY VELNO test drive booted\nPROMPT 1\nTIMEOUT 0\n")
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    subprocess.run(["mcopy", "-i", part, cfg, "::/syslinux.cfg"], check=True, env=env)
    subprocess.run(["syslinux", "--install", part], check=True, stderr=subprocess.DEVNULL)
    subprocess.run(["dd", "if=/usr/lib/syslinux/mbr/mbr.bin", "of=" + loop, "bs=440", "count=1", "conv=notrunc"],
                   check=True, stderr=subprocess.DEVNULL)
    uuid = subprocess.run(["blkid", "-c", "/dev/null", "-s", "UUID", "-o", "value", part],
                          capture_output=True, text=True).stdout.strip()

    def dev(node):
        with open("/sys/class/block/%s/dev" % os.path.basename(node)) as f:
            return f.read().strip().replace(":", " ")

    return {"DISK_DEV": dev(loop), "PART_DEV": dev(part), "LABEL": "VELNOTEST", "UUID": uuid}


def start_with_drive(p):
    """Starts the program in the drive world and runs the drive scan from its button.
    Returns the main window, the world's work folder and the loop partition."""
    for tool in ["losetup", "partx", "unshare", "sfdisk", "syslinux", "mcopy"]:
        check(shutil.which(tool) is not None, tool + " missing")
    if os.geteuid() != 0 or not os.path.exists("/dev/loop-control"):
        raise Skip("needs root and loop devices")
    world = make_drive(p)
    work = os.path.join(p.tmp, "world")
    os.makedirs(work)
    script = os.path.join(work, "setup.sh")
    with open(script, "w") as f:
        f.write(NAMESPACE_SETUP)
    os.environ.update(world)  # read by the script
    p.start_in(["unshare", "-m", "--propagation", "private", "/bin/sh", script, work])
    main = h.wait_main(p)
    # The drive search button heads the right-hand column.
    geo = xdo("getwindowgeometry", main)
    m = re.search(r"Position: (\d+),(\d+).*Geometry: (\d+)x(\d+)", geo, re.S)
    x, y, w, _ = map(int, m.groups())
    h.click_hinted((x + w - 44, y + 126), "Detect and select USB unit")  # the drive search
    wait_until(lambda: "USB /dev/sdz1 loaded" in p.log() and "USB charged" in p.log(), "the drive scan")
    owned = "-o uid=%d,gid=%d,umask=022 /dev/sdz1 /mnt/VELNO" % (os.getuid(), os.getgid())
    check(owned in read(os.path.join(work, "mount.calls")),
          "mount calls: " + read(os.path.join(work, "mount.calls")))
    xdo("mousemove", str(x + 400), str(y + 300))
    h.settled(main)  # its hint gone
    return main, work, p.loops[-1] + "p1"


def case_drives_test_usb(p):
    """Search USB finds, mounts and shows a FAT32 partition; Test USB boots the drive in QEMU."""
    p.settings("[Settings]\nUEFI=GRUB2\n[Qemu]\nmemoryRAM=128\n")
    main, _, _ = start_with_drive(p)
    p.shot("drives-drive-found")
    keys(main, "alt+q", "Down", "Return")  # QEmu > Test USB
    win = qemu_machine(p, "SYSLINUX")
    p.shot("drives-qemu-usb")
    args = read(p.qemu_args).splitlines()
    # The whole disk, raw; mounted, so the machine writes to a throw-away snapshot.
    check("file=/dev/sdz,format=raw,if=ide,index=0,media=disk,snapshot=on" in args, "drive: %r" % args)
    close_qemu(p, win)
    check(p.boxes() == [], "unexpected boxes: %r" % p.boxes())
    h.answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


def case_drives_format_usb(p):
    """Format USB: asked, formatted FAT32 by the worker, mounted again and scanned after the job's end."""
    p.settings("[Settings]\nUEFI=GRUB2\n")
    main, work, part = start_with_drive(p)
    h.open_menu(main, "alt+u")
    keys(main, "Down", "Down", "Return")  # USB > Format USB
    box = wait_window("^Format USB FAT32$")
    check(p.boxes()[-1] == ("Format USB FAT32", "Format the unit VELNOTEST?"), "question: %r" % p.boxes())
    keys(box, "alt+y")
    wait_until(lambda: "Format of VELNOTEST end" in p.log(), "the end of the format", 60)
    log = p.log()
    # The job's end scanned the drives again, after the format.
    check(log.rindex("Check fdisk") > log.index("Format /dev/sdz1"), "no scan after the format")
    h.settled(main)
    p.shot("drives-formatted")
    h.answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")
    fsck = subprocess.run(["fsck.vfat", "-n", part], capture_output=True, text=True)
    check(fsck.returncode == 0, "fsck.vfat:\n" + fsck.stdout + fsck.stderr)
    label = subprocess.run(["blkid", "-c", "/dev/null", "-s", "LABEL", "-o", "value", part],
                           capture_output=True, text=True).stdout.strip()
    check(label == "VELNO", "volume label " + label)
    files = subprocess.run(["mdir", "-b", "-i", part, "::/"], capture_output=True, text=True,
                           env=dict(os.environ, MTOOLS_SKIP_CHECK="1")).stdout.split()
    check(files == [], "files left on the drive: %r" % files)


def read_chars(pid):
    """Bytes the process has read so far (None once it has gone)."""
    m = re.search(r"^rchar: (\d+)$", read("/proc/%d/io" % pid), re.M)
    return int(m.group(1)) if m else None


def reading(p, before):
    """Waits until the program reads the image (more than 16 MiB read since
    `before`): the digest job has started."""
    wait_until(lambda: (read_chars(p.proc.pid) or 0) - before > (16 << 20), "the digest job to read the image", 30,
               every=0.05)


def case_drives_exit_during_digest(p):
    """File > Exit while a digest job reads a 2 GiB image: the program ends
    through its loop only once the job has read the whole image, with status
    0, run after run (VELNO_E2E_REPEAT runs, 3 by default). A run in which
    the digest had already ended at the answer proves nothing: the image is
    made larger and the run taken again."""
    p.settings("[Settings]\nUEFI=GRUB2\n")
    big = os.path.join(p.tmp, "big.iso")
    size = 2 << 30
    repeat = int(os.environ.get("VELNO_E2E_REPEAT", "3"))
    done = attempts = 0
    while done < repeat:
        attempts += 1
        check(attempts <= repeat + 3, "the digest ended before Exit again and again")
        subprocess.run(["truncate", "-s", str(size), big], check=True)
        p.start()
        main = h.wait_main(p)
        before = read_chars(p.proc.pid)
        file_menu_checksum(main, 0)  # Check image Hash
        choose_file("^Load ISO$", big)
        reading(p, before)
        at_yes = []
        h.answer_exit(p, True, lambda: at_yes.append(read_chars(p.proc.pid)))
        last = before
        end = time.time() + 120
        while p.proc.poll() is None and time.time() < end:
            n = read_chars(p.proc.pid)
            last = n if n is not None else last
            time.sleep(0.02)
        rc = p.wait_exit(5)
        check(rc == 0, "run %d: exit status %r" % (attempts, rc))
        check("Closing VELNO 1" in p.log(), "closing log line")
        check(p.boxes()[-1] == ("Exit", "Exit from VELNO?"), "boxes: %r" % p.boxes())
        p.err.close()
        if at_yes[0] is None or at_yes[0] - before >= size * 0.8:
            size *= 2  # inconclusive: the job had (nearly) ended already
            continue
        check(last - before >= size * 0.95, "run %d: the program ended after %d of %d bytes: the job was not "
              "waited for" % (attempts, last - before, size))
        done += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program-dir", required=True)
    ap.add_argument("--case", required=True)
    ap.add_argument("--shots", default="")
    a = ap.parse_args()
    return h.run_case(a.program_dir, a.shots, a.case, globals()["case_" + a.case], make_program=DriveProgram,
                      on_failure=lambda p: print("log:\n" + p.log()), skip=(Skip,))


if __name__ == "__main__":
    sys.exit(main())
