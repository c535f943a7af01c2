#!/usr/bin/env python3
"""Writes the plain sources of the shipped catalogues, data/CFG/ZAM_*.xml.

The catalogues keep their rule values enciphered with the data key, also in
these plain sources; the build then enciphers every line of each file into the
program folder's CFG/. Run by hand after changing the items below (or after
changing the data key setting), and commit the output:

    data/make_catalogues.py <build>/tools/velno-cipher

Layout of the written files: the XML declaration on its own line, then one
element per line, indented by two blanks per level, attributes in the ordinal
order of their names (the order the program's XML layer keeps and writes).
"""

import subprocess
import sys
from pathlib import Path
from xml.sax.saxutils import escape, quoteattr

DATE = "2024-05-01-10:30"
OUT = Path(__file__).resolve().parent / "CFG"

cipher_tool = None


def enc(text):
    out = subprocess.run([cipher_tool, "encipher-text", "data", text], check=True, capture_output=True, text=True)
    return out.stdout.strip()


def attrs(pairs):
    return "".join(f" {k}={quoteattr(v)}" for k, v in sorted(pairs.items(), key=lambda kv: kv[0].encode()))


def rules_xml(rules, indent):
    pad = " " * indent
    lines = [f"{pad}<regole>"]
    for name, value in rules:
        lines.append(f'{pad}  <regola name="{name}">{enc(value)}</regola>')
    lines.append(f"{pad}</regole>")
    return lines


def infos_xml(infos, indent):
    pad = " " * indent
    if not infos:
        return [f"{pad}<infos/>"]
    lines = [f"{pad}<infos>"]
    for name, value in infos:
        lines.append(f'{pad}  <info name="{name}">{escape(value)}</info>')
    lines.append(f"{pad}</infos>")
    return lines


def write(file_name, root, items):
    lines = ['<?xml version="1.0" encoding="utf-8"?>', f'<{root} date="{DATE}">']
    for item in items:
        lines.append(f"  <software{attrs(item['attrs'])}>")
        if "rules" in item:
            lines += rules_xml(item["rules"], 4)
        if "infos" in item:
            lines += infos_xml(item["infos"], 4)
        lines.append("  </software>")
    lines.append(f"</{root}>")
    (OUT / file_name).write_text("\n".join(lines) + "\n", encoding="utf-8")
    print(f"{file_name}: {len(items)} items")


WEB = "http://downloads.velno.example"
HOME = "http://www.velno.example/catalogue"

# ----------------------------------------------------------------------------
# The derived list: install scripts and menu lines that catalogue items name
# in their `derivata` attribute.

DERIVED = [
    {"attrs": {"name": "LiveCD_Standard_DER", "supporto": "wl"},
     "rules": [
         ("Extract", "x|casper/* isolinux/* boot/* EFI/* .disk/*|DirEstrazione"),
         ("TestoDaSost", "DirEstrazione/isolinux/txt.cfg|DirEstrazione/isolinux/txt.cfg|/casper/|/DirEstrazione/casper/"),
         ("PathMenuUSB", "name_software|KERNEL /DirEstrazione/casper/vmlinuz|INITRD /DirEstrazione/casper/initrd|"
                         "boot=casper live-media-path=/DirEstrazione/casper quiet splash --"),
         ("PathMenuISO", "name_software|KERNEL /DirEstrazione/casper/vmlinuz|INITRD /DirEstrazione/casper/initrd|"
                         "boot=casper live-media-path=/DirEstrazione/casper quiet splash --"),
         ("PathMenuEFI", "name_software|linux /DirEstrazione/casper/vmlinuz boot=casper "
                         "live-media-path=/DirEstrazione/casper quiet splash --|initrd /DirEstrazione/casper/initrd"),
     ]},
    {"attrs": {"name": "LiveCD_Persistent_DER", "supporto": "wl"},
     "rules": [
         ("Extract", "x|casper/* isolinux/* boot/* EFI/* .disk/*|DirEstrazione"),
         ("CreaPersistenza", "DirEstrazione/casper-rw|1|1"),
         ("TestoDaSostPer", "DirEstrazione/boot/grub/grub.cfg|DirEstrazione/boot/grub/grub.cfg|quiet splash|"
                            "persistent quiet splash"),
         ("PathMenuUSB", "name_software|KERNEL /DirEstrazione/casper/vmlinuz|INITRD /DirEstrazione/casper/initrd|"
                         "boot=casper live-media-path=/DirEstrazione/casper persistent-path=/DirEstrazione persistent --"),
         ("PathMenuISO", "name_software|KERNEL /DirEstrazione/casper/vmlinuz|INITRD /DirEstrazione/casper/initrd|"
                         "boot=casper live-media-path=/DirEstrazione/casper --"),
         ("PathMenuEFI", "name_software|linux /DirEstrazione/casper/vmlinuz boot=casper "
                         "live-media-path=/DirEstrazione/casper persistent-path=/DirEstrazione persistent --|"
                         "initrd /DirEstrazione/casper/initrd"),
     ]},
    {"attrs": {"name": "Rescue_Kernel_DER", "supporto": "wl"},
     "rules": [
         ("Extract", "x|boot/* rescue.dat rescue.md5|DirEstrazione"),
         ("PathMenuUSB", "name_software|KERNEL /DirEstrazione/boot/kernel|INITRD /DirEstrazione/boot/initram.igz|"
                         "subdir=DirEstrazione setkmap=us"),
         ("PathMenuISO", "name_software|KERNEL /DirEstrazione/boot/kernel|INITRD /DirEstrazione/boot/initram.igz|"
                         "subdir=DirEstrazione setkmap=us"),
         ("CreaMenuGRUB2", "boot/grub/DirEstrazione.cfg|name_software|"
                           "linux /DirEstrazione/boot/kernel subdir=DirEstrazione setkmap=us|"
                           "initrd /DirEstrazione/boot/initram.igz"),
     ]},
    {"attrs": {"name": "Memdisk_Image_DER", "supporto": "wl"},
     "rules": [
         ("DirCreate", "DirEstrazione"),
         ("CopyImage", "DirEstrazione/image.img"),
         ("PathMenuUSB", "name_software|LINUX memdisk|INITRD /DirEstrazione/image.img|raw"),
         ("PathMenuISO", "name_software|LINUX memdisk|INITRD /DirEstrazione/image.img|raw"),
     ]},
    # Only for the program's Windows version: the loader leaves it out here.
    {"attrs": {"name": "Windows_installer_DER", "supporto": "w"},
     "rules": [
         ("Extract", "x|*|DirEstrazione"),
     ]},
]


def item(av_id, name, name_iso, version, derivata, folder, help_text, categories, disp="ui", supporto="wl",
         extra_rules=(), note=None, tipo=None):
    attrs_ = {"ID": av_id, "name": name, "nameISO": name_iso, "version": version, "supporto": supporto,
              "disp": disp}
    if derivata:
        attrs_["derivata"] = derivata
    if tipo:
        attrs_["tipo"] = tipo
    file_name = name_iso.replace("*", version)
    infos = [("TextHelp", help_text),
             ("LinkDownload", f"{WEB}/{file_name}"),
             ("LinkHome", f"{HOME}/{av_id}")]
    infos += [("Categoria", c) for c in categories]
    if note:
        infos.append(("Note", note))
    rules = [("DirEstrazione", folder)] + list(extra_rules) + [("Uninstall", "DirEstrazione")]
    return {"attrs": attrs_, "rules": rules, "infos": infos}


ANTIVIRUS = [
    item("s-av-0001-01", "Rescue Disk", "rescue-disk-*.iso", "24.1", "Rescue_Kernel_DER", "rescuedisk",
         "Antivirus rescue system that scans the disks of a computer that no longer starts", ["Antivirus", "live cd"]),
    item("s-av-0002-01", "Virus Scanner Live", "vscan-live-*.iso", "3.2", "LiveCD_Standard_DER", "vscanlive",
         "Live system with an offline virus scanner and signature update", ["Antivirus"], disp="u"),
    item("s-av-0003-01", "Offline Malware Cleaner", "cleaner-*.iso", "1.9", "LiveCD_Persistent_DER", "cleaner",
         "Removes malware from an offline system; keeps its signatures in a persistence file",
         ["Antivirus", "Cleaner"]),
    # Only for the program's Windows version: no L in supporto, no derived entry here.
    item("s-av-0004-01", "Boot Sector Scanner", "bss-*.iso", "2.0", None, "bootscan",
         "Scans and repairs boot sectors", ["Antivirus"], disp="i", supporto="w"),
]

UTILITY = [
    item("s-ut-0001-01", "Partition Tool", "partition-tool-*.iso", "1.4", "Rescue_Kernel_DER", "parttool",
         "Creates, moves and resizes partitions", ["Disk Tools", "partition"]),
    item("s-ut-0002-01", "Memory Tester", "memtester-*.img", "6.0", "Memdisk_Image_DER", "memtester",
         "Tests the computer's memory for faults", ["Hardware"], disp="u"),
    item("s-ut-0003-01", "Disk Cloner", "disk-cloner-*.iso", "3.1", "LiveCD_Standard_DER", "diskclone",
         "Copies whole disks or partitions to another disk or to image files", ["Backup", "Disk Tools"]),
    item("s-ut-0004-01", "Password Reset Disk", "pwreset-*.img", "2022", "Memdisk_Image_DER", "pwreset",
         "Resets forgotten passwords of local accounts", ["Recovery"]),
]

LINUX = [
    item("s-lnx-0001-01", "Linux Live Desktop", "live-desktop-*-amd64.iso", "24.04", "LiveCD_Persistent_DER",
         "livedesk", "A complete desktop system that runs from the drive, with an optional persistence file",
         ["Desktop", "Live Cd"], tipo="Linux"),
    item("s-lnx-0002-01", "Linux Live Lightweight", "live-light-*.iso", "12.5", "LiveCD_Standard_DER", "livelight",
         "A small desktop system for old computers", ["Desktop", "lightweight"]),
    item("s-lnx-0003-01", "Linux Rescue Shell", "rescue-shell-*.iso", "11.00", "Rescue_Kernel_DER", "rescshell",
         "Command-line system with tools to repair systems and recover data", ["Rescue", "Recovery"]),
    item("s-lnx-0004-01", "Linux Server Installer", "server-install-*.iso", "9.3", "LiveCD_Standard_DER",
         "srvinst", "Installs a minimal server system", ["Server"], disp="u",
         note="Needs a network connection during installation"),
]

SOFTENG = [
    {"attrs": {"ID": "s-sof-0001-01", "name": "Disk Image Writer", "nameFile": "imagewriter-*.zip",
               "version": "1.0.4"},
     "infos": [("TextHelp", "Writes disk images to USB drives and memory cards"),
               ("LinkDownload", f"{WEB}/imagewriter-1.0.4.zip"), ("LinkHome", f"{HOME}/s-sof-0001-01"),
               ("Categoria", "Disk Tools")]},
    {"attrs": {"ID": "s-sof-0002-01", "name": "Hex Editor", "nameFile": "hexedit.exe", "version": "2.5"},
     "infos": [("TextHelp", "Views and edits files and disks byte by byte"),
               ("LinkDownload", f"{WEB}/hexedit.exe"), ("LinkHome", f"{HOME}/s-sof-0002-01"),
               ("Categoria", "Editors")]},
    {"attrs": {"ID": "s-sof-0003-01", "name": "Partition Backup Tool", "nameFile": "partbackup-*.exe",
               "version": "4.2"},
     "infos": [("TextHelp", "Saves and restores partition tables"),
               ("LinkDownload", f"{WEB}/partbackup-4.2.exe"), ("LinkHome", f"{HOME}/s-sof-0003-01"),
               ("Categoria", "Backup"), ("Categoria", "Disk Tools")]},
]

# The Tools menu: one attribute (the tool's name); rules PathMenuUSB,
# PathMenuISO ("kernel line|APPEND part") and TextHelp. Every file an entry
# names is one that the tools archive lays into VELNO/ of every drive and
# image (cmake/make_tools_archive.sh). A tool whose drive line differs from
# its image line gives both: the BIOS numbers the disk it booted from hd0, so
# on a drive the computer's first hard disk is hd1 (as in the main menu's
# "Boot from HD"), while a disc is no hard disk at all.
TOOLS = [
    ("Memory Test", "LINUX /VELNO/memtest.bin|nopause", "Tests the computer's memory"),
    ("Hardware Detection Tool", "COM32 /VELNO/hdt.c32|pciids=/VELNO/pci.ids",
     "Shows the hardware of the computer"),
    ("Boot From First Hard Disk", ("COM32 /VELNO/chain.c32|hd1 0", "COM32 /VELNO/chain.c32|hd0 0"),
     "Starts the system of the first hard disk"),
    ("GRUB4DOS Command Line", "KERNEL /VELNO/grubcli.exe|--config-file=\"commandline\"",
     "Opens the GRUB4DOS command line"),
]


def write_tools():
    lines = ['<?xml version="1.0" encoding="utf-8"?>', f'<tools date="{DATE}">']
    for name, value, help_text in TOOLS:
        usb, iso = value if isinstance(value, tuple) else (value, value)
        lines.append(f"  <tool name={quoteattr(name)}>")
        lines += rules_xml([("PathMenuUSB", usb), ("PathMenuISO", iso), ("TextHelp", help_text)], 4)
        lines.append("  </tool>")
    lines.append("</tools>")
    (OUT / "ZAM_TLS.xml").write_text("\n".join(lines) + "\n", encoding="utf-8")
    print(f"ZAM_TLS.xml: {len(TOOLS)} tools")


def main():
    global cipher_tool
    if len(sys.argv) != 2:
        sys.exit("usage: make_catalogues.py <path of velno-cipher>")
    cipher_tool = sys.argv[1]
    OUT.mkdir(exist_ok=True)
    write("ZAM_DER.xml", "derivate", DERIVED)
    write("ZAM_AVR.xml", "antivirus", ANTIVIRUS)
    write("ZAM_UTI.xml", "utility", UTILITY)
    write("ZAM_LNX.xml", "linux", LINUX)
    write("ZAM_SOF.xml", "softeng", SOFTENG)
    # The Windows catalogue is shipped (the start-up checks that it is
    # readable) but nothing reads its items: it stays empty.
    write("ZAM_WIN.xml", "windows", [])
    write_tools()


if __name__ == "__main__":
    main()
