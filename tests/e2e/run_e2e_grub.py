#!/usr/bin/env python3
"""Whole-program test of the GRUB2 menus: the real VELNO binary under Xvfb in
the drive world of run_e2e_drives.py. With the "Use menu EFI" option on, USB >
Update menu writes boot/grub/grub.cfg from the template grub.cod of the
shipped tools archive, with an entry for each category whose items bring a
GRUB2 menu, and leaves no grub.cod on the drive; every GRUB2 file it wrote
passes grub-script-check.

Usage: run_e2e_grub.py --program-dir DIR --case NAME [--shots DIR]
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_e2e as h  # noqa: E402
import run_e2e_drives as d  # noqa: E402

from run_e2e import check, keys  # noqa: E402

SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))

# Shipped catalogue items as the inventory keeps them (placeholders resolved).
INVENTORY = """<?xml version="1.0" encoding="utf-8"?>
<ISOs>
  <software ID="s-lnx-0001-01" Der="LiveCD_Persistent_DER">
    <nameIso>live-desktop-24.04-amd64.iso</nameIso>
    <nameXML>ZAM_LNX.xml</nameXML>
    <version>24.04</version>
    <PathMenuUSB>Linux Live Desktop|KERNEL /livedesk/casper/vmlinuz|boot=casper</PathMenuUSB>
    <PathMenuEFI>Linux Live Desktop|linux /livedesk/casper/vmlinuz boot=casper|initrd /livedesk/casper/initrd</PathMenuEFI>
  </software>
</ISOs>
"""


def case_grub_update_menu(p):
    """USB > Update menu with the EFI option writes grub.cfg from the shipped grub.cod and removes grub.cod."""
    p.settings("[Settings]\nUEFI=GRUB2\n[USB]\nEFImenu=1\n")
    main, _, _ = d.start_with_drive(p)
    drive = "/proc/%d/root/mnt/VELNO" % p.proc.pid
    check(os.path.isdir(drive), "the mounted drive is not reachable: " + drive)
    os.makedirs(os.path.join(drive, "VELNO"), exist_ok=True)
    with open(os.path.join(drive, "VELNO", "software.xml"), "w") as f:
        f.write(INVENTORY)

    h.open_menu(main, "alt+u")
    keys(main, "Down", "Down", "Down", "Return")  # USB > Update menu
    grub = os.path.join(drive, "boot", "grub")
    with open(os.path.join(SOURCE, "data", "grub_template.cfg")) as f:
        plain = f.read()
    # grub.cfg is written in two steps, the template's head and then the
    # category entries with the tail; the template copy goes after the second.
    tail = plain[plain.index("[...]\n") + len("[...]\n"):]
    h.wait_until(lambda: d.read(os.path.join(grub, "grub.cfg")).endswith(tail)
                 and not os.path.exists(os.path.join(drive, "efi", "boot", "grub.cod")),
                 "grub.cfg with the template's tail", 60)
    p.shot("grub-update-menu")

    cfg = d.read(os.path.join(grub, "grub.cfg"))
    head = plain[:plain.index("[...]\n")].replace("...'  \n", "...'\n")  # the stored form loses trailing blanks
    # The greeting shows the site setting, which the program's web root (loopback here) replaces.
    head = head.replace("@SITE@", "http://127.0.0.1:9")
    check(cfg.startswith(head), "grub.cfg does not start with the shipped template:\n" + cfg)
    entry = ('menuentry " Linux" {\n    echo "Loading Linux menu..."\n'
             "    configfile /boot/grub/linux.cfg\n}\n#\n")
    check(head + entry in cfg, "grub.cfg lacks the Linux entry:\n" + cfg)
    check(cfg.endswith('        chainloader +1\n    fi\n}\n'), "grub.cfg lacks the template tail:\n" + cfg)
    linux = d.read(os.path.join(grub, "linux.cfg"))
    check('menuentry "  Linux Live Desktop" {\n    linux /livedesk/casper/vmlinuz boot=casper\n' in linux,
          "linux.cfg:\n" + linux)
    check(not os.path.exists(os.path.join(drive, "efi", "boot", "grub.cod")), "grub.cod left on the drive")
    for name in sorted(os.listdir(grub)):
        if name.endswith(".cfg"):
            r = subprocess.run(["grub-script-check", os.path.join(grub, name)], capture_output=True, text=True)
            check(r.returncode == 0, "grub-script-check %s:\n%s%s" % (name, r.stdout, r.stderr))
    check(" Create menu EFI --> Update menu " in p.log(), "log:\n" + p.log())
    h.answer_exit(p, True)
    check(p.wait_exit() == 0, "exit status")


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
