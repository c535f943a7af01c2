#!/usr/bin/env bash
# Builds the tools archive VELNO_1 from Debian's boot files and helper programs
# plus our own files.
# Usage: make_tools_archive.sh 7Z OUT DATA_TOOLS_DIR [FILE PATH_IN_ARCHIVE]...
# (built files such as the companion and the GRUB2 menu template)
set -euo pipefail
sevenz=$1 out=$2 data=$3
shift 3

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cp "$data/menu.lst" "$stage/menu.lst"
cp /usr/bin/syslinux "$stage/syslinux_linux"
cp /usr/bin/genisoimage "$stage/genisoimage"
cp /usr/bin/cdrskin "$stage/cdrecord_linux"  # the burner tool: takes -media-info, -checkdrive, blank=, -dao
mkdir -p "$stage/wget_linux"
cp /usr/bin/wget "$stage/wget_linux/wget"

# BIOS boot files: isolinux for images, the syslinux modules and boot sector for drives.
mkdir -p "$stage/isolinux" "$stage/syslinux"
cp /usr/lib/ISOLINUX/isolinux.bin "$stage/isolinux/"
cp /usr/lib/syslinux/modules/bios/*.c32 "$stage/syslinux/"
cp /usr/lib/syslinux/modules/bios/*.c32 "$stage/isolinux/"
cp /usr/lib/syslinux/mbr/mbr.bin "$stage/syslinux/mbr.bin"

# Boot files that the creation job lays into a drive or image tree.
iso="$stage/ISO/isolinux"
mkdir -p "$iso/VELNO" "$stage/efi/GRUB2" "$stage/efi/boot" "$stage/boot/grub"
cp /usr/lib/syslinux/modules/bios/*.c32 /usr/lib/syslinux/memdisk "$data/copyng_VELNO" "$iso/"
cp /usr/lib/ISOLINUX/isolinux.bin "$data/VELNO.png" "$data/help.msg" "$iso/VELNO/"
# The Tools menu's own files, laid into VELNO/ beside the syslinux modules (hdt.c32 is one of them):
# the memory tester (a kernel that syslinux's LINUX loads) and the PCI list of the hardware tool.
cp /boot/memtest86+x64.bin "$iso/VELNO/memtest.bin"
cp /usr/share/misc/pci.ids "$iso/VELNO/pci.ids"
# GRUB2 for UEFI (amd64 and ia32), its menus read from /boot/grub of the drive it started from.
# Every command that the menu template and the written menus use has its module here (loadfont: font,
# background_image: gfxterm_background, terminal_output: terminal), and the template's font is laid beside
# the images, so a UEFI boot shows no error line. The graphic terminal draws through the firmware's own
# video (efi_gop, efi_uga) only: a native video driver would set the card up behind the firmware's back,
# and a UEFI Shell or loader started afterwards would then draw scrambled rows.
grub_mods="part_msdos part_gpt fat ntfs exfat ext2 iso9660 udf normal configfile search search_fs_file
  search_fs_uuid search_label linux linuxefi chain loopback echo test ls cat regexp sleep reboot halt
  minicmd true efi_gop efi_uga gfxterm gfxterm_background terminal font png loadenv"
mkgrub() {  # format output
  local mods=() m
  for m in $grub_mods; do [ -e "/usr/lib/grub/${1%-efi}-efi/$m.mod" ] && mods+=("$m"); done
  grub-mkimage -O "$1" -p /boot/grub -o "$2" "${mods[@]}"
}
mkgrub x86_64-efi "$stage/efi/GRUB2/bootx64.efi"
mkgrub i386-efi "$stage/efi/GRUB2/bootia32.efi"
cp "$stage/efi/GRUB2/bootx64.efi" "$stage/efi/GRUB2/grubx64.efi"
cp "$stage/efi/GRUB2/bootx64.efi" "$stage/efi/GRUB2/bootia32.efi" "$stage/efi/boot/"
cp /usr/share/grub/unicode.pf2 "$data/VELNO.png" "$stage/efi/boot/"
# The UEFI Shells (64 and 32 bits) of the firmware packages, started from the GRUB2 menu.
shell_from() {  # firmware target
  local dir shell
  dir=$(mktemp -d)
  cp "$1" "$dir/code.fd"  # the tool writes its dump beside its input
  (cd "$dir" && UEFIExtract code.fd 7C04A583-9E3E-4F1C-AD65-E05268D0B4D1 -m body >/dev/null)
  shell=$(find "$dir" -type f -name 'body*.bin' -size +100k | head -n 1)
  [ -n "$shell" ] || { echo "UEFI Shell not found in $1" >&2; rm -rf "$dir"; exit 1; }
  cp "$shell" "$2"
  rm -rf "$dir"
}
shell_from /usr/share/OVMF/OVMF_CODE_4M.fd "$stage/efi/boot/shellx64.efi"
shell_from /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd "$stage/efi/boot/shellia32.efi"
# rEFInd, the other UEFI boot manager, from Debian's packages (unpacked, never
# installed: see scripts/install-deps.sh): the 64-bit loader from the amd64
# package, the 32-bit one from the i386 package. The drive is FAT32, which the
# firmware reads itself, so none of the packages' file-system drivers is laid.
deb_cache=${VELNO_DEB_CACHE:-/var/cache/velno}
refind_dir=$(mktemp -d "$stage/.refind.XXXXXX")  # under the stage, so that the trap removes it on failure
for arch in amd64 i386; do
  refind_deb=$(ls "$deb_cache"/refind_*_"$arch".deb 2>/dev/null | sort -V | tail -n 1 || true)
  [ -n "$refind_deb" ] || { echo "rEFInd package ($arch) not found in $deb_cache: run scripts/install-deps.sh" >&2; exit 1; }
  dpkg-deb -x "$refind_deb" "$refind_dir"
done
refind=$refind_dir/usr/share/refind/refind
cp "$refind/refind_x64.efi" "$stage/efi/boot/refind_x64.efi"
cp "$refind/refind_x64.efi" "$stage/efi/boot/Volume_x64.efi"
cp "$refind/refind_ia32.efi" "$stage/efi/boot/refind_ia32.efi"
cp -r "$refind/icons" "$stage/efi/boot/icons"
# rEFInd's scan finds the GRUB2 loaders (see refind.conf) and shows a loader
# with the picture of the same name beside it.
cp "$refind/icons/os_linux.png" "$stage/efi/GRUB2/bootx64.png"
cp "$refind/icons/os_linux.png" "$stage/efi/GRUB2/bootia32.png"
rm -f "$stage/efi/boot/icons/README"
cp "$data/refind.conf" "$stage/efi/boot/refind.conf"
rm -rf "$refind_dir"
# The chain loader of the legacy menu (boot/grub/grub.exe, which syslinux's KERNEL loads as a Linux kernel):
# a BIOS GRUB that opens the menu file its entry's --config-file= names, else /boot/grub/menu.lst. Syslinux
# leaves the command line at 0x20000, which the loader's copy of its core image (from 0x8200 up) overwrites
# unless the core stays small: the core holds only what finds the drive, and the rest of GRUB (normal mode,
# the legacy menu reader, the memory and regexp commands, the commands legacy menus use) comes from
# boot/grub/grubexe/i386-pc, with the configuration that reads the command line as its grub.cfg.
grubexe="$stage/boot/grub/grubexe"
mkdir -p "$grubexe/i386-pc"
{
  echo '# Each printable byte as its character (ch_XX, XX as read_byte prints it).'
  for code in $(seq 32 126); do
    char=$(printf "\\$(printf '%03o' "$code")")
    if [ "$char" = "'" ]; then quoted="\"'\""; else quoted="'$char'"; fi
    printf 'set ch_%x=%s\n' "$code" "$quoted"
  done
  cat "$data/grubexe.cfg"
} > "$grubexe/grub.cfg"
grub-script-check "$grubexe/grub.cfg"
# The default menu as the loader opens it when started from a drive, which the firmware counts as the first
# hard disk: its "first hard disk" is then the machine's own disk behind the drive.
sed 's/(hd0)/(hd1)/g' "$data/menu.lst" > "$grubexe/menu-drive.lst"
pcmods=/usr/lib/grub/i386-pc
mod_closure() {  # modules... -> the modules and everything they depend on
  local todo=("$@") seen=" " m
  while [ "${#todo[@]}" -gt 0 ]; do
    m=${todo[0]} todo=("${todo[@]:1}")
    case "$seen" in *" $m "*) continue ;; esac
    seen="$seen$m "
    todo+=($(sed -n "s/^$m:[[:space:]]*//p" "$pcmods/moddep.lst"))
  done
  echo $seen
}
for m in $(mod_closure normal test eval echo memrw regexp legacycfg configfile chain reboot halt minicmd ls cat sleep \
             search search_fs_file search_fs_uuid search_label linux linux16 drivemap ntldr part_msdos part_gpt \
             fat exfat ntfs iso9660); do
  cp "$pcmods/$m.mod" "$grubexe/i386-pc/"
done
cp "$pcmods"/{command,fs,crypto,terminal,partmap,parttool,video,moddep}.lst "$grubexe/i386-pc/"
printf '%s\n' 'search --no-floppy --set=root --file /boot/grub/grubexe/grub.cfg' 'set prefix=($root)/boot/grub/grubexe' \
  > "$stage/legacy.cfg"
grub-mkimage -O i386-pc -p /boot/grub/grubexe -c "$stage/legacy.cfg" -o "$stage/core.img" \
  biosdisk part_msdos part_gpt fat exfat ntfs iso9660 search search_fs_file
core_size=$(stat -c %s "$stage/core.img")
[ "$core_size" -le 81920 ] || { echo "grub.exe core image too large ($core_size bytes): it would overwrite the command line" >&2; exit 1; }
cat "$pcmods/lnxboot.img" "$stage/core.img" > "$stage/boot/grub/grub.exe"
# The Windows items' "(GRUB 0.44)" entries start the same loader from boot/grub044.
mkdir -p "$stage/boot/grub044"
cp "$stage/boot/grub/grub.exe" "$stage/boot/grub044/grub.exe"
# The Tools menu's GRUB command line: the same BIOS GRUB with no menu to open (its prefix folder holds
# no grub.cfg), so it stops at its prompt.
printf '%s\n' 'search --no-floppy --set=root --file /VELNO/grubcli.exe' 'set prefix=($root)/VELNO/grubcli' \
  > "$stage/cli.cfg"
grub-mkimage -O i386-pc -p /VELNO/grubcli -c "$stage/cli.cfg" -o "$stage/core.img" \
  biosdisk part_msdos part_gpt fat ntfs exfat ext2 iso9660 normal configfile legacycfg search search_fs_file \
  search_label ls cat echo test chain linux reboot halt minicmd
cat /usr/lib/grub/i386-pc/lnxboot.img "$stage/core.img" > "$iso/VELNO/grubcli.exe"
rm -f "$stage/legacy.cfg" "$stage/cli.cfg" "$stage/core.img"
cp "$data/menu.lst" "$stage/boot/grub/menu.lst"

while [ "$#" -ge 2 ]; do
  mkdir -p "$stage/$(dirname "$2")"
  cp "$1" "$stage/$2"
  shift 2
done

rm -f "$out.tmp"
# Every job that finds no boot files kept for this archive (a user's first, the first after an update) unpacks
# it, and the program takes single tools out of it. The files are stored, not compressed: 7z takes the boot
# files out in about 35 ms where LZMA2 (4.6 MB instead of 16 MB) took 140 to 180 ms, most of a first job's own
# cost. Each stored file is a block of its own, so replacing one member (an update, the creation bench's
# stand-in syslinux) rewrites only that member.
(cd "$stage" && "$sevenz" a -t7z -bd -y -m0=Copy -mf=off "$out.tmp" . >/dev/null)
mv -f "$out.tmp" "$out"
