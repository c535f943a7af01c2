#!/usr/bin/env bash
# Builds the tools archive VELNO_1 from Debian's boot files and helper programs
# plus our own files.
# Usage: make_tools_archive.sh 7Z OUT DATA_TOOLS_DIR [KESTRUN_EFI PATH_IN_ARCHIVE]
set -euo pipefail
sevenz=$1 out=$2 data=$3 kestrun=${4:-} kestrun_at=${5:-}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cp "$data/menu.lst" "$stage/menu.lst"
cp /usr/bin/syslinux "$stage/syslinux_linux"
cp /usr/bin/genisoimage "$stage/genisoimage"
cp /usr/bin/wodim "$stage/cdrecord_linux"
mkdir -p "$stage/wget_linux"
cp /usr/bin/wget "$stage/wget_linux/wget"

# BIOS boot files: isolinux for images, the syslinux modules and boot sector for drives.
mkdir -p "$stage/isolinux" "$stage/syslinux"
cp /usr/lib/ISOLINUX/isolinux.bin "$stage/isolinux/"
cp /usr/lib/syslinux/modules/bios/*.c32 "$stage/syslinux/"
cp /usr/lib/syslinux/modules/bios/*.c32 "$stage/isolinux/"
cp /usr/lib/syslinux/mbr/mbr.bin "$stage/syslinux/mbr.bin"

if [ -n "$kestrun" ]; then
  mkdir -p "$stage/$(dirname "$kestrun_at")"
  cp "$kestrun" "$stage/$kestrun_at"
fi

rm -f "$out.tmp"
(cd "$stage" && "$sevenz" a -t7z -bd -y "$out.tmp" . >/dev/null)
mv -f "$out.tmp" "$out"
