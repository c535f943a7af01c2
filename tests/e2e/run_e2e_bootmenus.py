#!/usr/bin/env python3
"""Whole-program test of the boot menus: the real VELNO binary under Xvfb in
the drive world of run_e2e_drives.py (a FAT32 partition on a loop device in a
private mount namespace, a tmpfs in place of the FAT driver). After the drive
scan the test puts an inventory of shipped items on the mounted drive
(through /proc/<pid>/root), runs USB > Update menu, checks the menu files
the program wrote, and boots them: copied onto a partitioned FAT32 disk with
syslinux (the text-mode menu module in place of the graphic one), in QEMU,
read from the text screen.

Usage: run_e2e_bootmenus.py --program-dir DIR --case NAME [--shots DIR]
"""
import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import bootlib  # noqa: E402
import run_e2e as h  # noqa: E402
bootlib.ALLOWED = h.allowed  # the QEMU waits are cut to the test's limit too
import run_e2e_drives as d  # noqa: E402

from run_e2e import check, keys  # noqa: E402

# Shipped catalogue items and their menu values as the inventory keeps them
# (placeholders resolved).
INVENTORY = """<?xml version="1.0" encoding="utf-8"?>
<ISOs>
  <software ID="s-lnx-0001-01" Der="LiveCD_Persistent_DER">
    <nameIso>live-desktop-24.04-amd64.iso</nameIso>
    <nameXML>ZAM_LNX.xml</nameXML>
    <version>24.04</version>
    <tipo>Linux</tipo>
    <PathMenuUSB>Linux Live Desktop|KERNEL /livedesk/casper/vmlinuz|INITRD /livedesk/casper/initrd|boot=casper live-media-path=/livedesk/casper --</PathMenuUSB>
  </software>
  <software ID="s-av-0001-01" Der="Rescue_Kernel_DER">
    <nameIso>rescue-disk-24.1.iso</nameIso>
    <nameXML>ZAM_AVR.xml</nameXML>
    <version>24.1</version>
    <PathMenuUSB>Rescue Disk|KERNEL /rescuedisk/boot/kernel|INITRD /rescuedisk/boot/initram.igz|subdir=rescuedisk setkmap=us</PathMenuUSB>
  </software>
  <software ID="s-ut-0002-01" Der="Memdisk_Image_DER">
    <nameIso>memtester-6.0.img</nameIso>
    <nameXML>ZAM_UTI.xml</nameXML>
    <version>6.0</version>
    <PathMenuUSB>Memory Tester|LINUX memdisk|INITRD /memtester/image.img|raw</PathMenuUSB>
  </software>
</ISOs>
"""


def screendump(p, vm, name):
    """The machine's screen as a picture in the shots folder (when one is given)."""
    if not p.shots:
        return
    os.makedirs(p.shots, exist_ok=True)
    ppm = os.path.join(p.tmp, name + ".ppm")
    vm.command('screendump "%s"' % ppm)
    subprocess.run(["convert", ppm, os.path.join(p.shots, name + ".png")], check=False, stderr=subprocess.DEVNULL)


def case_bootmenus_update_menu(p):
    """USB > Update menu rebuilds the drive's syslinux menus from its inventory; the menus boot."""
    p.settings("[Settings]\nUEFI=GRUB2\n")
    main, _, _ = d.start_with_drive(p)
    drive = "/proc/%d/root/mnt/VELNO" % p.proc.pid
    check(os.path.isdir(drive), "the mounted drive is not reachable: " + drive)
    os.makedirs(os.path.join(drive, "VELNO"), exist_ok=True)
    with open(os.path.join(drive, "VELNO", "software.xml"), "w") as f:
        f.write(INVENTORY)

    h.open_menu(main, "alt+u")
    keys(main, "Down", "Down", "Down", "Return")  # USB > Update menu
    # The update's last log line comes once every menu file is written.
    h.wait_until(lambda: "Menu updated" in p.log(), "the end of the menu update in the log", 30)
    p.shot("bootmenus-update-menu")

    main_menu = d.read(os.path.join(drive, "syslinux.cfg"))
    for line in ["label Menu tools", "label Menu antivirus", "label Menu Utility", "label Menu Linux",
                 "F1 VELNO/help.msg"]:
        check(line + "\n" in main_menu, "syslinux.cfg lacks %r:\n%s" % (line, main_menu))
    check("label Menu Windows" not in main_menu and "label Menu Extra" not in main_menu, main_menu)
    check(main_menu.index("label Menu antivirus") < main_menu.index("label Menu Utility") <
          main_menu.index("label Menu Linux"), "category order:\n" + main_menu)
    expected = {
        "antivirus.cfg": ["label Boot Rescue Disk", "    KERNEL /rescuedisk/boot/kernel",
                          "    INITRD /rescuedisk/boot/initram.igz", "    APPEND subdir=rescuedisk setkmap=us"],
        "utility.cfg": ["label Boot Memory Tester", "    LINUX memdisk", "    APPEND raw"],
        "linux.cfg": ["label Boot Linux Live Desktop", "menu label Boot from ^Linux Live Desktop"],
    }
    for name, lines in expected.items():
        text = d.read(os.path.join(drive, "VELNO", name))
        for line in lines:
            check(line + "\n" in text, "%s lacks %r:\n%s" % (name, line, text))
    check(os.path.exists(os.path.join(drive, "VELNO", "tools.cfg")), "no tools.cfg")
    check(not os.path.exists(p.path("CFG/VociMenu.ini")), "CFG/VociMenu.ini left behind")
    check("Menu updated" in p.log(), "log:\n" + p.log())

    # The written files, as they are, on a bootable disk.
    tree = os.path.join(p.tmp, "tree")
    shutil.copytree(drive, tree, ignore=shutil.ignore_patterns("ldlinux.sys", "ldlinux.c32"))
    h.answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")

    bootlib.copy_syslinux_modules(tree)
    image = os.path.join(p.tmp, "boot.img")
    bootlib.make_syslinux_disk(image, 64, tree)
    vm = bootlib.Qemu(p.tmp, ["-drive", "format=raw,file=" + image])
    try:
        vm.wait_for_text(["Boot from HD (default)", "Menu Tools", "Menu Antivirus", "Menu Utility", "Menu Linux",
                          "Reboot"], 90)
        screendump(p, vm, "bootmenus-booted-main-menu")
        vm.key("down")
        vm.key("down")
        vm.key("ret")  # Antivirus
        vm.wait_for_text(["Antivirus:", "<==Back", "Boot from Rescue Disk"], 30)
        vm.key("ret")  # <==Back
        vm.wait_for_text(["Menu Antivirus"], 30)
        for _ in range(3):
            vm.key("down")
        vm.key("ret")  # Utility
        vm.wait_for_text(["Utility:", "Boot from Memory Tester"], 30)
        screendump(p, vm, "bootmenus-booted-utility-menu")
    finally:
        vm.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program-dir", required=True)
    ap.add_argument("--case", required=True)
    ap.add_argument("--shots", default="")
    a = ap.parse_args()
    return h.run_case(a.program_dir, a.shots, a.case, globals()["case_" + a.case], make_program=d.DriveProgram,
                      on_failure=lambda p: print("log:\n" + p.log()), skip=(d.Skip,))


if __name__ == "__main__":
    sys.exit(main())
