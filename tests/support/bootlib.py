"""Booting what the program writes, for the whole-program tests (the C++
slow tests use boot_harness.h, which does the same): a partitioned FAT32
disk image with syslinux installed, built without mounting, and a QEMU
machine (-accel tcg, under `timeout`) read through its monitor socket:
keys in, the VGA text screen out (pmemsave of 0xb8000, even bytes, code
page 437 read as ASCII).
"""
import os
import shutil
import socket
import subprocess
import time

PARTITION_OFFSET = 2048 * 512
BIOS_MODULES = "/usr/lib/syslinux/modules/bios/"
# A caller's cut of the waits below: ALLOWED(seconds) gives the seconds a wait
# may take (whole-program tests cut their waits to the test's own limit).
ALLOWED = None


def copy_syslinux_modules(tree, text_menu=True):
    """ldlinux, libutil, libcom32, chain and reboot, and the menu module as
    /vesamenu.c32: the text-mode one (readable as text) or the real one."""
    for m in ["ldlinux.c32", "libutil.c32", "libcom32.c32", "chain.c32", "reboot.c32"]:
        shutil.copy(BIOS_MODULES + m, os.path.join(tree, m))
    shutil.copy(BIOS_MODULES + ("menu.c32" if text_menu else "vesamenu.c32"), os.path.join(tree, "vesamenu.c32"))


def make_syslinux_disk(image, size_mb, tree):
    """An MBR with syslinux's boot code and one bootable FAT32 partition that
    holds the tree, with syslinux installed in the partition's root."""
    with open(image, "wb") as f:
        f.truncate(size_mb * 1024 * 1024)
    subprocess.run(["fdisk", image], input="o\nn\np\n1\n\n\nt\nc\na\nw\n", text=True, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["dd", "if=/usr/lib/syslinux/mbr/mbr.bin", "of=" + image, "bs=440", "count=1", "conv=notrunc"],
                   check=True, stderr=subprocess.DEVNULL)
    blocks = (size_mb * 1024 * 1024 - PARTITION_OFFSET) // 1024
    subprocess.run(["mkfs.vfat", "-F", "32", "--offset", "2048", image, str(blocks)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    entries = [os.path.join(tree, e) for e in sorted(os.listdir(tree))]
    if entries:
        subprocess.run(["mcopy", "-s", "-n", "-i", "%s@@%d" % (image, PARTITION_OFFSET), *entries, "::/"],
                       check=True, env=env)
    subprocess.run(["syslinux", "--offset", str(PARTITION_OFFSET), "--install", image], check=True)


class Qemu:
    """A QEMU machine with its monitor on a socket in `workdir`."""

    def __init__(self, workdir, args, limit_s=240):
        self.workdir = workdir
        self.sock_path = os.path.join(workdir, "mon.sock")
        self.proc = subprocess.Popen(
            ["timeout", str(limit_s), "qemu-system-x86_64", "-accel", "tcg", "-m", "256", "-display", "none",
             "-no-reboot", "-monitor", "unix:%s,server,nowait" % self.sock_path, *args],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.sock = None
        for _ in range(100):
            time.sleep(0.1)
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.sock_path)
                self.sock = s
                break
            except OSError:
                s.close()
        if self.sock is None:
            self.close()
            raise RuntimeError("QEMU did not start")
        self.command(None)

    def command(self, cmd):
        if cmd is not None:
            self.sock.sendall((cmd + "\n").encode())
        data = b""
        self.sock.settimeout(10)
        while b"(qemu) " not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode(errors="replace")

    def screen(self):
        """The 25 rows of 80 characters of the text screen."""
        dump = os.path.join(self.workdir, "vga.bin")
        if os.path.exists(dump):
            os.remove(dump)
        self.command('pmemsave 0xb8000 4000 "%s"' % dump)
        with open(dump, "rb") as f:
            data = f.read()
        chars = "".join(chr(b) if 0x20 <= b < 0x7F else " " for b in data[0::2])
        return "\n".join(chars[i:i + 80] for i in range(0, len(chars), 80))

    def _wait_for(self, read, what, needles, timeout_s):
        """read() once it holds every needle; raises with the last reading after timeout_s
        (or the part of it that ALLOWED grants)."""
        if ALLOWED:
            timeout_s = ALLOWED(timeout_s)
        end = time.time() + timeout_s
        while True:
            s = read()
            if all(n in s for n in needles):
                return s
            if time.time() > end or self.proc.poll() is not None:
                raise RuntimeError("%s without %r:\n%s" % (what, needles, s))
            time.sleep(0.5)

    def wait_for_text(self, needles, timeout_s=60):
        """The screen once it holds every needle; raises with the last screen after timeout_s."""
        return self._wait_for(self.screen, "screen", needles, timeout_s)

    def picture_text(self):
        """The text of the screen as a picture shows it (a graphic menu): a
        screendump read by tesseract, grey and three times the size."""
        ppm = os.path.join(self.workdir, "picture.ppm")
        png = os.path.join(self.workdir, "picture.png")
        for f in (ppm, png):
            if os.path.exists(f):
                os.remove(f)
        self.command('screendump "%s"' % ppm)
        if not os.path.exists(ppm):
            return ""
        subprocess.run(["convert", ppm, "-colorspace", "gray", "-resize", "300%", png], check=False,
                       stderr=subprocess.DEVNULL)
        text = subprocess.run(["tesseract", png, "-", "--psm", "11"], capture_output=True, text=True,
                              env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout
        return " ".join(text.split())  # sparse text comes a word or a few per line

    def wait_for_picture_text(self, needles, timeout_s=60):
        """The picture's text once it holds every needle; raises with the last reading after timeout_s."""
        return self._wait_for(self.picture_text, "screen picture", needles, timeout_s)

    def key(self, name):
        self.command("sendkey " + name)
        time.sleep(0.3)

    def close(self):
        try:
            if self.sock:
                self.command("quit")
                self.sock.close()
        except OSError:
            pass
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()
